// Links: a parsed link's text form parses back to the same link, whose text form is the same
// again; query escaping keeps only unreserved bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "skelvane/helpers/url.h"
#include "check.h"

namespace {

// Two links match when each compared field is equal; a user matches when both links lack one, or
// both have one with equal name and password.
bool Same(const skelvane::helpers::Url& a, const skelvane::helpers::Url& b) {
  const bool users = a.user.has_value() == b.user.has_value() &&
                     (!a.user.has_value() || (a.user->name == b.user->name &&
                                              a.user->password == b.user->password));
  return a.scheme == b.scheme && a.opaque == b.opaque && users && a.host == b.host &&
         a.path == b.path && a.force_query == b.force_query && a.raw_query == b.raw_query &&
         a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  common::Result<skelvane::helpers::Url> url = skelvane::helpers::Url::Parse(text);
  // Only input that parses goes through the round trip; the escaping check below runs on every
  // input.
  if (url.ok()) {
    const std::string once = url->String();
    common::Result<skelvane::helpers::Url> again = skelvane::helpers::Url::Parse(once);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(Same(*url, *again));
    // The text form must be a fixed point after one pass, though it need not equal the input text.
    FUZZ_CHECK(again->String() == once);
  }
  const std::string escaped = skelvane::helpers::QueryEscape(text);
  for (const char c : escaped) {
    // '%' and '+' are admitted besides the unreserved bytes, as the escaped form may contain them;
    // what follows a '%' is not checked.
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                            c == '~' || c == '%' || c == '+';
    FUZZ_CHECK(unreserved);
  }
  return 0;
}
