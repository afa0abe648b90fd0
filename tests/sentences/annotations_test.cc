/*
 * Tests the sentence annotation pieces on small tables filled by hand. These are the orthographic
 * heuristic, the type-based pass that sets break and abbreviation flags per token, the token-based
 * pass that revises those flags by looking at the next token, and the sentence tokenizer that cuts
 * text after breaks. The fixture shares one Storage, one punctuation set and one word tokenizer
 * among all of them; ortho_ receives words_ in two argument positions.
 */
#include "sentences/annotations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sentences {
namespace {

// Serves both as input flags and as expected flags; the defaults mean {"x"} is a token with
// neither flag.
struct Flags {
  std::string tok;
  bool sent_break = false;
  bool abbr = false;
};

class AnnotationsTest : public testing::Test {
 protected:
  // Each OrthoContext entry records in which case contexts a word was seen, at a sentence's start
  // or inside one. The heuristic cases below are decided by these entries.
  AnnotationsTest() {
    storage_->AbbrevTypes.Add("dr");
    storage_->Collocations.Add("##number##,b");
    storage_->SentStarters.Add("the");
    storage_->OrthoContext.Set("apple", kOrthoMidLc);
    storage_->OrthoContext.Set("apples", kOrthoMidLc);
    storage_->OrthoContext.Set("the", kOrthoMidUc | kOrthoMidLc);
    storage_->OrthoContext.Set("upper", kOrthoMidUc | kOrthoMidLc);
    storage_->OrthoContext.Set("starts", kOrthoBegLc);
    storage_->OrthoContext.Set("mixed", kOrthoBegLc | kOrthoBegUc);
  }

  // Builds tokens from their text and copies the two flags onto them.
  static std::vector<Token> Tokens(const std::vector<Flags>& flags) {
    std::vector<Token> tokens;
    for (const Flags& f : flags) {
      Token& t = tokens.emplace_back(f.tok);
      t.SentBreak = f.sent_break;
      t.Abbr = f.abbr;
    }
    return tokens;
  }

  static void ExpectFlags(const std::vector<Token>& got, const std::vector<Flags>& want) {
    // ASSERT first, so the loop never indexes past either list; String() then names the token that
    // failed.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].SentBreak, want[i].sent_break) << got[i].String();
      EXPECT_EQ(got[i].Abbr, want[i].abbr) << got[i].String();
    }
  }

  // The members are declared in dependency order, so each make_shared below receives members that
  // are already built.
  std::shared_ptr<Storage> storage_ = std::make_shared<Storage>();
  std::shared_ptr<const DefaultPunctStrings> punct_ = std::make_shared<const DefaultPunctStrings>();
  std::shared_ptr<const DefaultWordTokenizer> words_ =
      std::make_shared<const DefaultWordTokenizer>(punct_);
  std::shared_ptr<const OrthoContext> ortho_ =
      std::make_shared<const OrthoContext>(storage_, punct_, words_, words_);
};

TEST_F(AnnotationsTest, OrthographicHeuristic) {
  // A null token gives 0, the same as punctuation.
  EXPECT_EQ(ortho_->Heuristic(nullptr), 0);
  struct Case {
    std::string tok;
    bool sent_break;
    int want;
  };
  // The ten cases (plus the null check above) return 1, 0 or -1. Text with no letters, like
  // "1984", gets -1, as an unknown capitalised word does.
  const Case cases[] = {
      {",", false, 0},
      {"\xE3\x80\x82", false, 0},       // 。
      {"Apple", false, 1},              // seen lower-case inside sentences, never upper-case there
      {"Apple.", true, 1},              // the type of a break drops its period
      {"Apple.", false, -1},            // "apple." is unknown
      {"Upper", false, -1},             // also seen upper-case inside a sentence
      {"apple", false, 0},              // lower-case, never seen starting a sentence lower-case
      {"starts", false, -1},            // lower-case, seen starting a sentence lower-case only
      {"mixed", false, 0},              // lower-case, but also seen upper-case
      {"Unknown", false, -1},
      {"1984", false, -1},
  };
  for (const Case& c : cases) {
    Token t = NewToken(c.tok);
    t.SentBreak = c.sent_break;
    EXPECT_EQ(ortho_->Heuristic(&t), c.want) << c.tok;
  }
}

TEST_F(AnnotationsTest, TypePassMarksEndsAndAbbreviations) {
  const TypeBasedAnnotation pass(storage_, punct_, words_);
  // A question mark, a full-width period and a period before a closing quote each set a break.
  // "Dr." and "ex-Dr." are marked as abbreviations through the stored "dr", but "dr.x." is not. An
  // ellipsis and a plain word get neither flag.
  std::vector<Token> tokens = Tokens({{"Why?"}, {"Dr."}, {"ex-Dr."}, {"dr.x."}, {"word."},
                                      {"Wait..."}, {"plain"}, {"\xE5\xA5\xBD\xE3\x80\x82"}, {"a.\""}});
  pass.Annotate(tokens);
  ExpectFlags(tokens, {{"Why?", true}, {"Dr.", false, true}, {"ex-Dr.", false, true},
                       {"dr.x.", true}, {"word.", true}, {"Wait..."}, {"plain"},
                       {"\xE5\xA5\xBD\xE3\x80\x82", true}, {"a.\"", true}});
}

TEST_F(AnnotationsTest, TokenPassDecidesOnPeriodsByTheNextToken) {
  const TokenBasedAnnotation pass(storage_, punct_, words_,
                                  std::make_shared<const DefaultTokenGrouper>(), ortho_);
  struct Case {
    const char* name;
    std::vector<Flags> in;
    std::vector<Flags> want;
  };
  // A collocation of a number and "b" turns the break into an abbreviation. A known abbreviation
  // gains a break before a likely start or a capitalised starter, but not before a lower-case one.
  // An initial loses its break before any word here, and a number loses it only before a
  // lower-case word. The last token is left as it was.
  const Case cases[] = {
      {"collocation", {{"5.", true}, {"b"}}, {{"5.", false, true}, {"b"}}},
      {"abbreviation before a likely start",
       {{"Dr.", false, true}, {"Apple"}}, {{"Dr.", true, true}, {"Apple"}}},
      {"abbreviation before a capitalised sentence starter",
       {{"Dr.", false, true}, {"The"}}, {{"Dr.", true, true}, {"The"}}},
      {"abbreviation before a lower-case starter",
       {{"Dr.", false, true}, {"the"}}, {{"Dr.", false, true}, {"the"}}},
      {"ellipsis before a likely start", {{"so.."}, {"Apple"}}, {{"so..", true}, {"Apple"}}},
      {"two lone periods", {{".", true}, {".", true}}, {{"."}, {"."}}},
      {"initial before a lower-case word",
       {{"J.", true}, {"apple"}}, {{"J.", false, true}, {"apple"}}},
      {"initial before an unknown capitalised word",
       {{"J.", true}, {"Smith"}}, {{"J.", false, true}, {"Smith"}}},
      {"initial abbreviation is not broken by a likely start",
       {{"J.", false, true}, {"Apple"}}, {{"J.", false, true}, {"Apple"}}},
      {"number before a lower-case word",
       {{"5.", true}, {"apples"}}, {{"5.", false, true}, {"apples"}}},
      {"number before an unknown capitalised word",
       {{"5.", true}, {"Smith"}}, {{"5.", true}, {"Smith"}}},
      {"no final period", {{"Why?", true}, {"apple"}}, {{"Why?", true}, {"apple"}}},
      {"last token", {{"apple"}, {"end.", true}}, {{"apple"}, {"end.", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Token> tokens = Tokens(c.in);
    pass.Annotate(tokens);
    ExpectFlags(tokens, c.want);
  }
}

TEST_F(AnnotationsTest, SentenceTokenizerCutsAfterBreaks) {
  const DefaultSentenceTokenizer tokenizer(
      storage_, words_, punct_, {std::make_shared<const TypeBasedAnnotation>(storage_, punct_, words_)});
  EXPECT_TRUE(tokenizer.Tokenize("").empty());
  const std::vector<Sentence> got = tokenizer.Tokenize("Hi Dr. Who. Bye now?  ");
  // Each sentence starts where the previous one ended, so the space after a break opens the next
  // sentence. The two trailing blanks form a sentence of their own, and "Dr." does not cut because
  // it is an abbreviation.
  const std::vector<Sentence> want = {{0, 11, "Hi Dr. Who."}, {11, 20, " Bye now?"}, {20, 22, "  "}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace sentences
