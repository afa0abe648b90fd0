// The zero-shot classification task contract: a text and labels chosen at call time in, the
// labels ordered by score out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace draventa::tasks::zeroshotclassifier {

struct Parameters {
  std::vector<std::string> CandidateLabels;
  // The hypothesis sentence; every "{}" in it is replaced by the label.
  std::string HypothesisTemplate;
  // Score each label on its own instead of against each other.
  bool MultiLabel = false;
};

struct Response {
  // Labels and their scores, index for index, best score first.
  std::vector<std::string> Labels;
  std::vector<double> Scores;
};

class Interface {
 public:
  virtual ~Interface();
  virtual common::Result<Response> Classify(const common::context::Context& ctx,
                                            std::string_view text,
                                            const Parameters& params) const = 0;
};

}  // namespace draventa::tasks::zeroshotclassifier
