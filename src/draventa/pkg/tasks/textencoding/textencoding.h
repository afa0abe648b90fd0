// The text-encoding task contract: one text in, one vector out.
#pragma once

#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "mirel/mat/matrix.h"

namespace draventa::tasks::textencoding {

struct Response {
  // The pooled vector (a column).
  mirel::mat::MatrixPtr Vector;
};

class Interface {
 public:
  virtual ~Interface();
  // Encodes `text` with the pooling strategy (0 pooler, 1 average, 2 maximum, 3 average then
  // maximum).
  virtual common::Result<Response> Encode(const common::context::Context& ctx,
                                          std::string_view text, int pooling_strategy) const = 0;
};

}  // namespace draventa::tasks::textencoding
