/*
 * Passes each search to the provider with 10 as the default limit, wraps a failure in the client's
 * error and marks every result with the provider's name.
 */
#include "skelvane/skelvane.h"

#include <utility>

namespace skelvane {

common::Result<provider::Results> Skelvane::Search(std::string_view query,
                                                   std::optional<std::int64_t> limit) {
  common::Result<provider::Results> results = provider_->Search(query, limit.value_or(kDefaultLimit));
  if (!results.ok()) return Error::Wrap(results.error());
  // Read only after a successful search; every result gets the same name.
  const provider::ProviderName name = provider_->Name();
  for (provider::Result& r : *results) r.Provider = name;
  return results;
}

Skelvane New(std::unique_ptr<provider::Provider> provider) { return Skelvane(std::move(provider)); }

}  // namespace skelvane
