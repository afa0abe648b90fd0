// The text-classification task contract: one text in, every label with its score out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace draventa::tasks::textclassification {

struct Response {
  // Labels and their scores, index for index, best score first.
  std::vector<std::string> Labels;
  std::vector<double> Scores;
};

class Interface {
 public:
  virtual ~Interface();
  virtual common::Result<Response> Classify(const common::context::Context& ctx,
                                            std::string_view text) const = 0;
};

}  // namespace draventa::tasks::textclassification
