/*
 * Checks that AggregateSimple groups per-word labels into entities. Tokens builds the input with
 * computed offsets and falling scores, and Show flattens each result into a comparable string. One
 * table of cases pins down which prefixes join, which labels are dropped and which are kept as
 * they stand.
 */
#include "draventa/pkg/tasks/tokenclassification/tokenclassification.h"

#include <gtest/gtest.h>

namespace draventa::tasks::tokenclassification {
namespace {

struct Word {
  const char* text;
  const char* label;
};

// Places the words as if one blank separated them, and gives the first word a score of 0.9 and
// each next word 0.1 less, so a merged entity's span and score can be checked: for "New" "York",
// New spans 0..3 and York 4..8.
std::vector<Token> Tokens(std::initializer_list<Word> words) {
  std::vector<Token> out;
  std::int64_t at = 0;
  double score = 0.9;
  for (const Word& w : words) {
    const auto n = static_cast<std::int64_t>(std::string_view(w.text).size());
    out.push_back({w.text, at, at + n, w.label, score});
    at += n + 1;
    score -= 0.1;
  }
  return out;
}

// Entities as "text|label|start|end|score".
std::vector<std::string> Show(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const Token& t : tokens) {
    // std::to_string prints six decimals, so the first three characters keep one digit:
    // 0.6000000000000001, left after three subtractions, prints "0.600000" and shows as "0.6".
    out.push_back(t.Text + "|" + t.Label + "|" + std::to_string(t.Start) + "|" +
                  std::to_string(t.End) + "|" + std::to_string(t.Score).substr(0, 3));
  }
  return out;
}

TEST(AggregateSimpleTest, JoinsTaggedWordsByTheirPrefixesOnly) {
  struct Case {
    const char* name;
    std::vector<Token> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"B then I joins, O dropped",
       Tokens({{"New", "B-LOC"}, {"York", "I-LOC"}, {"is", "O"}}),
       {"New York|LOC|0|8|0.9"}},
      {"entity types are not compared",
       Tokens({{"Anna", "B-PER"}, {"Paris", "I-LOC"}, {"x", "E-MISC"}, {"y", "L-ORG"}}),
       {"Anna Paris x|PER|0|12|0.9", "y|ORG|13|14|0.6"}},
      {"a first I opens an entity", Tokens({{"Anna", "I-PER"}, {"Lee", "I-PER"}}),
       {"Anna Lee|PER|0|8|0.9"}},
      {"B after B opens another", Tokens({{"Anna", "B-PER"}, {"Lee", "B-PER"}}),
       {"Anna|PER|0|4|0.9", "Lee|PER|5|8|0.8"}},
      {"E or L after E does not join", Tokens({{"a", "E-PER"}, {"b", "L-PER"}}),
       {"a|PER|0|1|0.9", "b|PER|2|3|0.8"}},
      {"two-byte labels never join and stay", Tokens({{"a", "B-PER"}, {"b", "XY"}, {"c", "IX"}}),
       {"a|PER|0|1|0.9", "b|XY|2|3|0.8", "c|IX|4|5|0.7"}},
      {"digit zero dropped, B-O kept as O",
       Tokens({{"a", "0"}, {"b", "B-O"}, {"c", "O"}, {"d", "X_Y"}}),
       {"b|O|2|3|0.8", "d|X_Y|6|7|0.6"}},
      {"nothing in, nothing out", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Show(AggregateSimple(c.in)), c.want);
  }
}

}  // namespace
}  // namespace draventa::tasks::tokenclassification
