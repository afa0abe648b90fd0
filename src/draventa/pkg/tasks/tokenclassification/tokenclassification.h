// The token-classification task contract: one text in, its words (or entities) with their labels
// out; and the "simple" aggregation of tagged words into entities.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace draventa::tasks::tokenclassification {

struct Parameters {
  // Only "simple" (exactly) changes the output: tagged words are joined into entities.
  std::string AggregationStrategy;
};

struct Token {
  // The word's text, cut from the caller's input.
  std::string Text;
  // [Start, End) in characters (code points) of the input.
  std::int64_t Start = 0;
  std::int64_t End = 0;
  // The label; after aggregation the entity type.
  std::string Label;
  // The probability of the label.
  double Score = 0;
};

struct Response {
  // In text order.
  std::vector<Token> Tokens;
};

class Interface {
 public:
  virtual ~Interface();
  virtual common::Result<Response> Classify(const common::context::Context& ctx,
                                            std::string_view text,
                                            const Parameters& params) const = 0;
};

// Joins tagged words into entities: a word whose label begins with 'E', 'I' or 'L' (a label of at
// least three bytes) extends the entity before it when that one's last word began with 'B' or
// 'I' (entity types are not compared): the entity takes the word's End, and its Text gains a blank
// and the word's Text. Any other word opens an entity whose label loses a two-byte "X-" prefix
// ("O" becomes empty). Entities labelled "" or "0" are dropped at the end.
std::vector<Token> AggregateSimple(std::span<const Token> tokens);

}  // namespace draventa::tasks::tokenclassification
