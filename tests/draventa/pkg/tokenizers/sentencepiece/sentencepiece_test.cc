#include "draventa/pkg/tokenizers/sentencepiece/sentencepiece.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "draventa/pkg/tokenizers/sentencepiece/internal/sentencepiece.h"
#include "draventa/pkg/tokenizers/sentencepiece/spm_testing.h"
#include "testing/shared_data.h"
#include "testing/temp_folder.h"

namespace draventa::tokenizers::sentencepiece {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace spmtest;

std::string U8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) common::AppendUTF8(c, out);
  return out;
}

TEST(NormalizeTest, RemovesControlsTurnsWhiteSpaceIntoMarkersAndAppliesNFKC) {
  struct Case {
    std::string text;
    std::string normalized;
    bool lowercase = false;
  };
  const std::vector<Case> cases = {
      {"Hello world", "▁Hello▁world"},
      {" a", "▁▁a"},
      {"a  b ", "▁a▁▁b▁"},
      {"\ta\nb\u00a0c\r\u2028d\u3000e", "▁▁a▁b▁c▁▁d▁e"},
      {"a\u200bb\ufeffc\u0085d\u000be\u000cf\u007fg\u00adh", "▁abcdefgh"},
      {std::string("a\0b", 3), "▁ab"},
      {"a\u202ab\u2066c\U000e0001d\ue000e\U000f0000f", "▁abcdef"},
      {"\uff21\uff42 \ufb01 \u2460 x\u00b2", "▁Ab▁fi▁1▁x2"},
      {"e\u0301", "▁é"},
      {"", "▁"},
      {"\u2581x", "▁x"},
      {"\u2581", "▁"},
      {"\xff" "a", "▁\uFFFDa"},
      {"\u00c0B \u0130", "▁àb▁i", true},  // simple case mapping
  };
  for (const Case& c : cases) {
    internal::Sentencepiece sp(c.lowercase);
    EXPECT_EQ(U8(sp.Normalize(c.text)), c.normalized) << c.text;
  }
}

// Pieces: "▁" 0, "a" and "b" -1 each, "ab" at `ab_score`; unknown id 9.
internal::Sentencepiece SmallModel(float ab_score) {
  internal::Sentencepiece sp(false);
  sp.Insert("▁", 0, 1);
  sp.Insert("a", -1, 2);
  sp.Insert("b", -1, 3);
  sp.Insert("ab", ab_score, 4);
  sp.SetUnknown(9);
  return sp;
}

std::vector<std::string> Texts(const std::vector<internal::Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.Text);
  return out;
}

TEST(SegmentationTest, BestTotalScoreWithTiesToTheEarliestStart) {
  EXPECT_THAT(Texts(SmallModel(-3).Tokenize("ab")), ElementsAre("▁", "a", "b"));
  EXPECT_THAT(Texts(SmallModel(-2).Tokenize("ab")), ElementsAre("▁", "ab"));
  EXPECT_THAT(Texts(SmallModel(-1).Tokenize("ab ab")), ElementsAre("▁", "ab", "▁", "ab"));
  // A run of characters that no piece covers is one unknown token.
  auto tokens = SmallModel(-2).Tokenize("a#%b c");
  EXPECT_THAT(Texts(tokens), ElementsAre("▁", "a", "#%", "b", "▁", "c"));
  EXPECT_EQ(tokens[2].ID, 9);
  EXPECT_EQ(tokens[5].ID, 9);
  // An empty text gives the marker alone, or an unknown token when the marker is no piece.
  EXPECT_THAT(SmallModel(-2).Tokenize(""), ElementsAre(internal::Token{1, "▁"}));
  internal::Sentencepiece no_marker(false);
  no_marker.Insert("a", -1, 2);
  EXPECT_THAT(no_marker.Tokenize(""), ElementsAre(internal::Token{0, "▁"}));
  // Unknown characters at the start join the unknown marker.
  EXPECT_THAT(no_marker.Tokenize("#a"), ElementsAre(internal::Token{0, "▁#"}, internal::Token{2, "a"}));
  // Inserting a text again overwrites score and id.
  auto sp = SmallModel(-2);
  sp.Insert("ab", -5, 7);
  EXPECT_THAT(Texts(sp.Tokenize("ab")), ElementsAre("▁", "a", "b"));
  sp.Insert("ab", 5, 7);
  EXPECT_EQ(sp.Tokenize("ab")[1].ID, 7);
}

TEST(ModelReaderTest, ReadsPiecesTypesAndScores) {
  const std::string bytes = ModelBytes({{"<unk>", 0, 2},
                                        {"<s>", 0, 3},
                                        {"▁", -1, 1},
                                        {"x", -2, 0},      // type absent: normal
                                        {"y", -2, 77},     // unknown enum value: normal
                                        {"z", -2, 5},      // unused: not segmented
                                        {"<0x41>", 0, 6},  // byte: not segmented
                                        {"<u>", -3, 4}});  // user-defined
  auto sp = internal::NewSentencepieceFromBytes(bytes, "m", false);
  ASSERT_TRUE(sp.ok()) << sp.error().message();
  EXPECT_EQ(sp->Unknown(), 0);
  EXPECT_EQ(sp->ControlWords(), (std::unordered_map<std::string, std::int32_t>{{"<s>", 1}}));
  auto tokens = sp->Tokenize("xyz<u>");
  EXPECT_THAT(tokens, ElementsAre(internal::Token{2, "▁"}, internal::Token{3, "x"},
                                  internal::Token{4, "y"}, internal::Token{0, "z"},
                                  internal::Token{7, "<u>"}));
}

TEST(ModelReaderTest, MalformedModelsAreErrors) {
  const std::string good = ModelBytes({{"<unk>", 0, 2}, {"a", -1, 1}});
  struct Case {
    std::string bytes;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"", "model has no pieces"},
      {ModelBytes({}), "model has no pieces"},
      {good.substr(0, good.size() - 3), "truncated"},
      {good + "\x0a\xff\xff\xff\xff\x0f", "truncated length-delimited field"},
      {good + "\x0b", "unsupported wire type 3"},
      {good + "\x0f", "unsupported wire type 7"},
      {good + std::string(1, '\0'), "invalid field number"},
      {good + "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", "varint overflows 64 bits"},
      {ModelBytes({{"ok", 0, 1}, {"bad\xff", 0, 1}}), "piece 1 is not valid UTF-8"},
      {"\x0a\x02\x0a\x05", "piece 0: truncated length-delimited field"},
      {"this is not a model file at all", ""},
  };
  for (const Case& c : cases) {
    auto sp = internal::NewSentencepieceFromBytes(c.bytes, "/m/source.spm", false);
    ASSERT_FALSE(sp.ok()) << c.cause;
    EXPECT_THAT(sp.error().message(), StartsWith("unable to read model file : /m/source.spm, err "));
    EXPECT_THAT(sp.error().message(), HasSubstr(c.cause));
    EXPECT_FALSE(internal::NewSentencepieceAndVocabFromBytes(c.bytes, "m", false).ok());
  }
  auto missing = internal::NewSentencepieceFromFile("/nonexistent/x.model", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(),
              StartsWith("unable to read file : /nonexistent/x.model, err open /nonexistent/x.model"));
}

TEST(ModelReaderTest, SpieceModelInsertsTheMaskAndUnknownNames) {
  std::vector<Piece> pieces = {{"<pad>", 0, 3}, {"</s>", 0, 3}, {"<unk>", 0, 2}};
  for (int i = 3; i < 10; ++i) pieces.push_back({"p" + std::to_string(i), -1, 1});
  auto loaded = internal::NewSentencepieceAndVocabFromBytes(ModelBytes(pieces), "m", false);
  ASSERT_TRUE(loaded.ok());
  auto& [sp, vocab] = *loaded;
  EXPECT_EQ(vocab.Size(), 113u);
  EXPECT_EQ(vocab.GetID("<pad>").first, 0);
  EXPECT_EQ(vocab.GetID("</s>").first, 1);
  EXPECT_EQ(vocab.GetID("<mask_1>").first, 2);
  EXPECT_EQ(vocab.GetID("<mask_2>").first, 3);
  EXPECT_EQ(vocab.GetID("<unk_2>").first, 4);
  EXPECT_EQ(vocab.GetID("<unk_102>").first, 104);
  EXPECT_EQ(vocab.GetID("<unk>").first, 105);
  EXPECT_EQ(vocab.GetID("p9").first, 112);
  EXPECT_EQ(sp.Unknown(), 105);
  EXPECT_EQ(sp.ControlWords().at("<unk_50>"), 52);
  EXPECT_EQ(sp.ControlWords().at("</s>"), 1);
  EXPECT_THAT(sp.Tokenize("p9"), ElementsAre(internal::Token{105, "▁"}, internal::Token{112, "p9"}));
  // Two pieces: nothing is inserted.
  auto two = internal::NewSentencepieceAndVocabFromBytes(ModelBytes({{"<pad>", 0, 3}, {"a", 0, 1}}), "m", false);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->second.Size(), 2u);
}

TEST(TokenizerTest, LoadsEitherFolderLayoutAndConverts) {
  testing_support::TempFolder dir;
  dir.Write("source.spm", ModelBytes({{"<unk>", 0, 2}, {"▁", -1, 1}, {"▁hi", -1, 1}, {"x", -2, 1}}));
  dir.Write("vocab.json", R"({"<unk>": 5, "▁hi": 7, "x": 8, "▁": 9})");
  auto t = NewFromModelFolder(dir.path(), false);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(TermTablePath(dir.path()), dir.File("vocab.json"));
  auto pieces = t->Tokenize("hi x");
  EXPECT_THAT(pieces, ElementsAre("▁hi", "▁", "x"));
  EXPECT_THAT(t->TokensToIDs(pieces).value(), ElementsAre(7, 9, 8));
  EXPECT_THAT(t->TokensToIDs(std::vector<std::string>{"zzz"}).value(), ElementsAre(5));
  EXPECT_THAT(t->IDsToTokens(std::vector<std::int64_t>{7, 8}).value(), ElementsAre("▁hi", "x"));
  EXPECT_EQ(t->Detokenize(pieces), "hi x");
  EXPECT_EQ(t->Detokenize(std::vector<std::string>{"▁a▁b", "c", "▁", "▁d"}), "a▁bc  d");
  // An id without a term, and a piece that is no term when "<unk>" is none either, are errors.
  auto no_term = t->IDsToTokens(std::vector<std::int64_t>{7, 6});
  ASSERT_FALSE(no_term.ok());
  EXPECT_EQ(no_term.error().message(), "unknown token string value for ID 6");

  dir.Write("vocab.json", R"({"a": 1})");
  auto no_unk = NewFromModelFolder(dir.path(), false);
  ASSERT_TRUE(no_unk.ok());
  auto unknown = no_unk->TokensToIDs(std::vector<std::string>{"a", "zz"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown token ID not found for token \"zz\"");

  dir.Write("vocab.json", R"({"a": 1.5})");
  auto bad_vocab = NewFromModelFolder(dir.path(), false);
  ASSERT_FALSE(bad_vocab.ok());
  EXPECT_THAT(bad_vocab.error().message(), StartsWith("loading vocabulary from file " + dir.path().string() + "/vocab.json: "));

  dir.Write("vocab.json", "{}");
  dir.Write("source.spm", "garbage");
  auto bad_model = NewFromModelFolder(dir.path(), false);
  ASSERT_FALSE(bad_model.ok());
  EXPECT_THAT(bad_model.error().message(),
              StartsWith("loading sentence-piece from file " + dir.path().string() + "/source.spm: unable to read model file : "));

  std::filesystem::remove(dir.path() / "vocab.json");
  auto no_spiece = NewFromModelFolder(dir.path(), false);
  ASSERT_FALSE(no_spiece.ok());
  EXPECT_THAT(no_spiece.error().message(),
              StartsWith("loading sentence-piece from file " + dir.path().string() + "/spiece.model: unable to read file : "));
  dir.Write("spiece.model", ModelBytes({{"<pad>", 0, 3}, {"</s>", 0, 3}, {"<unk>", 0, 2}, {"▁hi", -1, 1}}));
  auto spiece = NewFromModelFolder(dir.path(), false);
  ASSERT_TRUE(spiece.ok());
  EXPECT_THAT(spiece->TokensToIDs(spiece->Tokenize("hi")).value(), ElementsAre(106));
  EXPECT_EQ(TermTablePath(dir.path()), dir.File("spiece.model"));
}

// How this tokenizer's normalization differs from the models' own normalizer (nmt_nfkc with extra
// white space removed) on a corpus text.
enum class Difference {
  // The peer drops white space at both ends and joins runs of white space into one blank; this
  // tokenizer keeps every blank, tab and line end as its own marker (and gives a lone marker for
  // an empty or blank text, where the peer gives no pieces). Compared by giving this tokenizer
  // the text with runs of white space joined and both ends trimmed.
  kWhiteSpaceRuns,
  // Format and control characters: this tokenizer removes U+200B to U+200F, U+2060, U+FEFF,
  // U+00AD, U+0085 and form feed; the peer keeps U+200D, U+2060, U+00AD and U+0085 as characters
  // of their own and turns U+200B, U+200C, U+200E, U+FEFF and form feed into blanks; other C0
  // controls (such as U+0004) stay with the peer as characters no piece covers. Not compared.
  kFormatCharacters,
  // Not normalization but segmentation: where two segmentations of a run score the same ("iii"
  // as "i" + "ii" or "ii" + "i"), this tokenizer keeps the one whose last piece starts earliest,
  // the peer the other. Compared as lists of pieces without regard to order.
  kSegmentationTies,
  // NFKC puts combining marks in canonical order (Arabic kasra U+0650 before shadda U+0651); the
  // models' own normalizer keeps the input's order. Compared with the peer's pieces of the text in
  // canonical order (NFC).
  kCanonicalOrder,
};

// By index into corpus.json; on every other text both models give the peer's pieces and ids.
const std::map<std::size_t, Difference> kNormalizationDifferences = {
    {19, Difference::kFormatCharacters},  // emoji with zero-width joiners
    {20, Difference::kWhiteSpaceRuns},    // tabs
    {21, Difference::kWhiteSpaceRuns},    // CR LF
    {22, Difference::kWhiteSpaceRuns},    // line feeds
    {23, Difference::kFormatCharacters},  // zero-width characters
    {26, Difference::kWhiteSpaceRuns},    // empty text
    {27, Difference::kWhiteSpaceRuns},    // one blank
    {28, Difference::kWhiteSpaceRuns},    // three blanks
    {29, Difference::kWhiteSpaceRuns},    // tab, line feed, blank, CR LF
    {30, Difference::kWhiteSpaceRuns},    // leading and trailing blanks
    {31, Difference::kWhiteSpaceRuns},    // runs of blanks
    {33, Difference::kFormatCharacters},  // C0 and C1 controls
    {36, Difference::kWhiteSpaceRuns},    // code with two blanks, a line feed and a tab
    {42, Difference::kSegmentationTies},  // runs that segment with ties
    {43, Difference::kCanonicalOrder},    // Arabic shadda before kasra and fatha
};

// `text` with every run of white space as one blank and none at either end.
std::string JoinWhiteSpace(const std::string& text) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < text.size();) {
    auto r = common::DecodeRune(text, i);
    if (internal::IsWhiteSpace(r.rune)) {
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(text, i, r.width);
    }
    i += r.width;
  }
  return out;
}

void ComparePeer(const Tokenizer& t, const nlohmann::json& expected) {
  const auto corpus = Corpus();
  ASSERT_EQ(corpus.size(), expected.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    auto want = expected[i]["pieces"].get<std::vector<std::string>>();
    auto want_ids = expected[i]["ids"].get<std::vector<std::int64_t>>();
    std::string text = corpus[i];
    auto difference = kNormalizationDifferences.find(i);
    if (difference != kNormalizationDifferences.end()) {
      auto pieces = t.Tokenize(text);
      if (difference->second == Difference::kFormatCharacters) {
        EXPECT_NE(pieces, want) << i << " is listed as a difference but agrees with the peer";
        continue;
      }
      // Whether a tie shows depends on the model's pieces.
      if (difference->second == Difference::kSegmentationTies) {
        std::sort(pieces.begin(), pieces.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(pieces, want) << i << ": " << text;
        continue;
      }
      if (difference->second == Difference::kCanonicalOrder) {
        EXPECT_NE(pieces, want) << i << " is listed as a difference but agrees with the peer";
        EXPECT_EQ(pieces, expected[i]["pieces_nfc"].get<std::vector<std::string>>()) << i;
        continue;
      }
      EXPECT_NE(pieces, want) << i << " is listed as a difference but agrees with the peer";
      text = JoinWhiteSpace(text);
      if (text.empty()) {
        EXPECT_THAT(want, ::testing::IsEmpty()) << i;
        EXPECT_THAT(t.Tokenize(text), ElementsAre("▁")) << i;
        continue;
      }
    }
    auto pieces = t.Tokenize(text);
    EXPECT_EQ(pieces, want) << i << ": " << text;
    auto ids = t.TokensToIDs(pieces);
    ASSERT_TRUE(ids.ok()) << i << ": " << ids.error().message();
    EXPECT_EQ(*ids, want_ids) << i << ": " << text;
  }
}

TEST(SentencePiecePeerTest, UnigramModelGivesThePeersPiecesAndIds) {
  const std::string model = testing_support::SharedData("spm-unigram-8k.model");
  if (!std::filesystem::exists(model)) GTEST_SKIP() << "no " << model;
  auto sp = internal::NewSentencepieceFromFile(model, false);
  ASSERT_TRUE(sp.ok()) << sp.error().message();
  // The model's own ids: a term table of its pieces in file order.
  auto vocab = std::make_shared<wendrill::vocabulary::Vocabulary>();
  auto pieces = internal::DecodeModelPieces(ReadFile(model));
  ASSERT_TRUE(pieces.ok());
  for (const auto& p : *pieces) vocab->AddTerm(p.piece);
  Tokenizer t(*std::move(sp), vocab);
  ComparePeer(t, PeerOutputs()["spm8k"]);
}

TEST(SentencePiecePeerTest, MarianFolderGivesThePeersPiecesAndIds) {
  const std::string model = testing_support::SharedData("marian-opus-mt-en-mg-source.spm");
  const std::string vocab = testing_support::SharedData("marian-opus-mt-en-mg-vocab.json");
  if (!std::filesystem::exists(model) || !std::filesystem::exists(vocab)) GTEST_SKIP() << "no Marian files";
  testing_support::TempFolder dir;
  std::filesystem::copy_file(model, dir.path() / "source.spm");
  std::filesystem::copy_file(vocab, dir.path() / "vocab.json");
  auto t = NewFromModelFolder(dir.path(), false);
  ASSERT_TRUE(t.ok()) << t.error().message();
  ComparePeer(*t, PeerOutputs()["marian"]);
}

}  // namespace
}  // namespace draventa::tokenizers::sentencepiece
