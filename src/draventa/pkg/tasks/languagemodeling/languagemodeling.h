// The masked-word task contract: a text with "[MASK]" markers in, the likely words behind each
// marker out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace draventa::tasks::languagemodeling {

struct Parameters {
  // Words per marker; 0 means 10. Negative counts are refused.
  int K = 0;
};

struct Token {
  // [Start, End) of the marker in characters (code points) of the text as tokenized.
  std::int64_t Start = 0;
  std::int64_t End = 0;
  // The predicted words, most likely first, and their probabilities, index for index.
  std::vector<std::string> Words;
  std::vector<double> Scores;
};

struct Response {
  // One per marker, ordered by Start.
  std::vector<Token> Tokens;
};

class Interface {
 public:
  virtual ~Interface();
  virtual common::Result<Response> Predict(const common::context::Context& ctx,
                                           std::string_view text,
                                           const Parameters& params) const = 0;
};

}  // namespace draventa::tasks::languagemodeling
