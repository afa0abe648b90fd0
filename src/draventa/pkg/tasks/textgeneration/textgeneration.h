// The text-generation task contract: one text in, generated texts with their scores out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "draventa/pkg/utils/nullable/nullable.h"

namespace draventa::tasks::textgeneration {

// Decoding options; an option that is not set changes nothing.
struct Options {
  // Divides the next-token scores by this value.
  utils::nullable::Float Temperature;
  // Set and true: candidates are drawn at random instead of taken best first.
  utils::nullable::Bool Sample;
  // Keeps only the k best next tokens.
  utils::nullable::Int TopK;
  // Keeps only the best next tokens whose probability mass first exceeds p.
  utils::nullable::Float TopP;
};

struct Response {
  // Texts and their scores, index for index, best score first.
  std::vector<std::string> Texts;
  std::vector<double> Scores;
};

class Interface {
 public:
  virtual ~Interface();
  // `options` may be null: temperature 1 and no sampling. A done context stops the decoding after
  // the step that is running; what was computed so far is returned.
  virtual common::Result<Response> Generate(const common::context::Context& ctx,
                                            std::string_view text,
                                            const Options* options) const = 0;
};

}  // namespace draventa::tasks::textgeneration
