/*
 * Serves the resources built into the program. Asset normalizes the name, looks it up in the fixed
 * kResources table, and hands the stored bytes to Decompress. Decompress gunzips them and wraps
 * any failure in a message naming the resource. Nothing is cached, so every call inflates the data
 * again.
 */
#include "sentences/data/asset.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "common/strings.h"

// Generated at build time from the data files of this folder.
extern "C" const unsigned char kestrune_sentences_english_json_gz[];
extern "C" const unsigned long kestrune_sentences_english_json_gz_size;

namespace sentences::data {

namespace {

// The size is held by address because the generated length is an extern object, not a constant
// expression.
struct Resource {
  std::string_view name;
  const unsigned char* bytes;
  const unsigned long* size;
};

const std::array<Resource, 1> kResources{{
    {"data/english.json", kestrune_sentences_english_json_gz,
     &kestrune_sentences_english_json_gz_size},
}};

// Inflates one or more gzip members; the error text names what went wrong.
common::Result<std::string> Gunzip(std::span<const std::uint8_t> in) {
  std::string out;
  z_stream stream{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer instead of a raw zlib stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return common::Error("gzip: cannot start");
  stream.next_in = const_cast<Bytef*>(in.data());
  stream.avail_in = static_cast<uInt>(in.size());
  std::array<char, 64 * 1024> buffer;
  bool member_done = false;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&stream, Z_NO_FLUSH);
    // Only the filled part of the buffer is appended, which is its size minus avail_out.
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    if (rc == Z_STREAM_END) {
      member_done = true;
      // Gzip members may be concatenated: when input remains after a member ends, the stream is
      // reset and inflation continues.
      if (stream.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&stream) != Z_OK) break;
      member_done = false;
      continue;
    }
    if (rc == Z_OK) continue;
    // Running out of input before a member's end, including an empty input, leaves member_done
    // false and gives "unexpected EOF".
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;  // input ran out mid-stream
    std::string message = stream.msg != nullptr ? stream.msg : "invalid data";
    inflateEnd(&stream);
    return common::Error("gzip: " + message);
  }
  inflateEnd(&stream);
  if (!member_done) return common::Error("unexpected EOF");
  return out;
}

}  // namespace

common::Result<std::string> Decompress(std::string_view name,
                                       std::span<const std::uint8_t> compressed) {
  auto result = Gunzip(compressed);
  if (!result.ok()) {
    const common::Error read_error("read " + common::Quote(name) + ": " + result.error().message(),
                                   result.error());
    return common::Error("Asset " + std::string(name) + " can't read by error: " +
                         read_error.message());
  }
  return result;
}

common::Result<std::string> Asset(std::string_view name) {
  std::string normalized(name);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  for (const Resource& resource : kResources) {
    if (resource.name == normalized) {
      // The match is exact after normalization, so the name is case-sensitive.
      return Decompress(normalized, std::span<const std::uint8_t>(resource.bytes, *resource.size));
    }
  }
  return common::Error("Asset " + normalized + " not found");
}

}  // namespace sentences::data
