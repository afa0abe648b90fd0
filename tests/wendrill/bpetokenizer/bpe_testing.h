// Fixtures shared by the byte-level BPE tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "testing/shared_data.h"
#include "testing/temp_folder.h"
#include "wendrill/bpetokenizer/bpetokenizer.h"
#include "wendrill/bytelevelpretokenizer/bytelevelpretokenizer.h"

namespace wendrill::bpetokenizer::bpetest {

using models::bpemodel::MergeMap;
using models::bpemodel::MergeMapFromString;
using vocabulary::Vocabulary;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A vocabulary of the given terms with ids in order.
inline std::shared_ptr<const Vocabulary> Vocab(std::initializer_list<std::string_view> terms) {
  auto v = std::make_shared<Vocabulary>();
  for (auto t : terms) v->AddTerm(t);
  return v;
}

// The tokenizer over a tiny byte-level vocabulary: every byte character, "Ġw", "or", "Ġwor",
// "ld", "Ġworld", "He", "ll", "llo", "Hello".
inline BPETokenizer Tiny() {
  auto v = std::make_shared<Vocabulary>();
  std::string s;
  // The byte characters are added before the merged terms, so every symbol in the merge list below
  // is already in the vocabulary.
  for (char32_t c : bytelevelpretokenizer::BytesChar()) {
    s.clear();
    common::AppendUTF8(c, s);
    v->AddTerm(s);
  }
  for (auto t : {"Ġw", "or", "Ġwor", "ld", "Ġworld", "He", "ll", "llo", "Hello"}) v->AddTerm(t);
  // Each line names a pair of terms to merge. Every merged result, such as Ġwor from Ġw and or, is
  // also one of the terms added above.
  auto m = MergeMapFromString("Ġ w\no r\nĠw or\nl d\nĠwor ld\nH e\nl l\nll o\nHe llo\n", *v);
  // EXPECT is used here because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(m.ok()) << m.error().message();
  return BPETokenizer(v, std::make_shared<const MergeMap>(*std::move(m)));
}

// The corpus texts and the peer's encodings of them.
struct PeerCase {
  std::string text;
  std::vector<std::int64_t> ids;
  std::vector<std::string> tokens;
  std::vector<strutils::ByteOffsets> offsets;
};

// Pairs the i-th corpus text with the i-th entry of the peer file, which holds the ids, tokens and
// offsets for that text. The corpus length sets the number of cases.
inline std::vector<PeerCase> LoadPeerCases() {
  const std::string dir = KESTRUNE_SOURCE_DIR "/tests/fixtures/tokenizers/";
  auto corpus = nlohmann::json::parse(ReadFile(dir + "corpus.json"));
  auto peer = nlohmann::json::parse(ReadFile(dir + "bpe_peer.json"));
  std::vector<PeerCase> cases;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    PeerCase c;
    c.text = corpus[i].get<std::string>();
    c.ids = peer[i]["ids"].get<std::vector<std::int64_t>>();
    c.tokens = peer[i]["tokens"].get<std::vector<std::string>>();
    // Each offset is a two-element JSON array read as start and end.
    for (const auto& o : peer[i]["offsets"]) c.offsets.push_back({o[0].get<std::ptrdiff_t>(), o[1].get<std::ptrdiff_t>()});
    cases.push_back(std::move(c));
  }
  return cases;
}

// Loads the BART files from the shared data folder.
inline std::optional<BPETokenizer> LoadBart(testing_support::TempFolder& dir) {
  const std::string vocab = testing_support::SharedData("bart-vocab.json");
  const std::string merges = testing_support::SharedData("bart-merges.txt");
  // Returns nothing when either file is absent, so callers can skip their tests on machines
  // without the shared data.
  if (!std::filesystem::exists(vocab) || !std::filesystem::exists(merges)) return std::nullopt;
  // The files are copied into the test's folder as vocab.json and merges.txt, and that folder is
  // then handed to NewFromModelFolder.
  std::filesystem::copy_file(vocab, dir.path() / "vocab.json");
  std::filesystem::copy_file(merges, dir.path() / "merges.txt");
  auto t = NewFromModelFolder(dir.path());
  EXPECT_TRUE(t.ok()) << t.error().message();
  if (!t.ok()) return std::nullopt;
  return *std::move(t);
}

}  // namespace wendrill::bpetokenizer::bpetest
