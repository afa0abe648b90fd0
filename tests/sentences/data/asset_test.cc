/*
 * Tests the embedded data lookup and its gzip handling. Asset returns the bytes of a named data
 * file, LoadTraining parses them into the Storage tables, and Decompress gunzips bytes, putting
 * the asset's name into every error. Gzip builds the compressed input with zlib, so the tests do
 * not depend on stored archives.
 */
#include "sentences/data/asset.h"

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "sentences/storage.h"

namespace sentences::data {
namespace {

using testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// windowBits of 16 + MAX_WBITS makes deflate write a gzip header and trailer. Sizing the buffer at
// deflateBound plus some slack lets one Z_FINISH call complete, after which the buffer is trimmed
// to total_out.
std::vector<std::uint8_t> Gzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&stream, data.size()) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(AssetTest, EnglishParametersMatchTheDataFile) {
  // The bytes must equal the JSON in the source tree, and the table sizes pin that file's
  // contents.
  const auto bytes = Asset("data/english.json");
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(*bytes, ReadFile(KESTRUNE_SOURCE_DIR "/src/sentences/data/english.json"));

  const auto storage = LoadTraining(*bytes);
  ASSERT_TRUE(storage.ok()) << storage.error().message();
  EXPECT_EQ(storage->AbbrevTypes.Size(), 156u);
  EXPECT_EQ(storage->Collocations.Size(), 37u);
  EXPECT_EQ(storage->SentStarters.Size(), 40u);
  EXPECT_EQ(storage->OrthoContext.Size(), 20366u);
  EXPECT_TRUE(storage->SentStarters.Has("she"));
  EXPECT_TRUE(storage->AbbrevTypes.Has("u.s"));
}

TEST(AssetTest, BackSlashesReadAsSlashes) {
  // A backslash in the name is read as a slash.
  const auto bytes = Asset("data\\english.json");
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_FALSE(bytes->empty());
}

TEST(AssetTest, UnknownNames) {
  for (const char* name : {"data/german.json", "english.json", ""}) {
    const auto bytes = Asset(name);
    ASSERT_FALSE(bytes.ok());
    // An empty name, or one without the data/ prefix, gets the same not-found message.
    EXPECT_EQ(bytes.error().message(), "Asset " + std::string(name) + " not found");
  }
}

TEST(DecompressTest, GunzipsAndReportsBrokenData) {
  const std::string text = "{\"AbbrevTypes\": {\"mr\": 1}}";
  const std::vector<std::uint8_t> gz = Gzip(text);
  const auto ok = Decompress("x", gz);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, text);

  // Two members one after the other read as one stream.
  std::vector<std::uint8_t> twice = gz;
  twice.insert(twice.end(), gz.begin(), gz.end());
  const auto joined = Decompress("x", twice);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, text + text);

  std::vector<std::uint8_t> corrupt = gz;
  // A gzip member ends with a 4-byte CRC-32 followed by a 4-byte length, so byte size - 6 lies
  // inside the CRC.
  corrupt[gz.size() - 6] ^= 0xFF;  // the CRC no longer matches
  std::vector<std::uint8_t> garbage_after = gz;
  garbage_after.insert(garbage_after.end(), {'x', 'y', 'z'});
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* cause;
  };
  // Empty and truncated input report an unexpected end of data. Bytes that are not gzip, a
  // corrupted checksum and trailing garbage all give a cause prefixed with "gzip: ".
  const Case cases[] = {
      {{}, "unexpected EOF"},
      {std::vector<std::uint8_t>(gz.begin(), gz.begin() + gz.size() / 2), "unexpected EOF"},
      {{'n', 'o', 't', ' ', 'g', 'z'}, "gzip: "},
      {corrupt, "gzip: "},
      {garbage_after, "gzip: "},
  };
  for (const Case& c : cases) {
    const auto result = Decompress("data/english.json", c.bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().message(),
                testing::StartsWith("Asset data/english.json can't read by error: "
                                    "read \"data/english.json\": "));
    EXPECT_THAT(result.error().message(), HasSubstr(c.cause));
  }
}

}  // namespace
}  // namespace sentences::data
