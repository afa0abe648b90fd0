// The search client: one provider behind a small front.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "skelvane/provider/provider.h"

namespace skelvane {

// The client's error: it wraps the provider's error, and its text is exactly that error's text.
struct Error {
  static common::Error Wrap(const common::Error& provider_error) {
    return common::Error(provider_error.message(), provider_error);
  }
};

class Skelvane {
 public:
  static constexpr std::int64_t kDefaultLimit = 10;

  explicit Skelvane(std::unique_ptr<provider::Provider> provider)
      : provider_(std::move(provider)) {}

  // Up to `limit` results (10 when none is given), each marked with the provider's name.
  common::Result<provider::Results> Search(std::string_view query,
                                           std::optional<std::int64_t> limit = std::nullopt);
  // The provider's remarks on the last search.
  std::vector<std::string> Notices() const { return provider_->Notices(); }

 private:
  std::unique_ptr<provider::Provider> provider_;
};

// A client over `provider`.
Skelvane New(std::unique_ptr<provider::Provider> provider);

}  // namespace skelvane
