// The vocabulary's binary form: a form that reads holds no more term bytes than it has bytes
// (shared texts are refused, so reading costs at most the input's size), and writing the
// vocabulary out and reading that back gives the same terms in the same order.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "draventa/pkg/vocabulary/vocabulary.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  draventa::vocabulary::Vocabulary v;
  if (!v.UnmarshalBinary(std::span<const std::uint8_t>(data, size)).ok()) {
    FUZZ_CHECK(v.Size() == 0);  // a failure leaves the vocabulary as it was
    return 0;
  }
  std::size_t bytes = 0;
  for (std::string_view term : v.Items()) bytes += term.size() + 1;
  FUZZ_CHECK(bytes <= size);
  for (std::size_t i = 0; i < v.Size(); ++i) {
    auto [id, found] = v.ID(v.Items()[i]);
    FUZZ_CHECK(found && id == static_cast<std::int64_t>(i));
  }
  common::Result<std::vector<std::uint8_t>> once = v.MarshalBinary();
  FUZZ_CHECK(once.ok());
  draventa::vocabulary::Vocabulary again;
  FUZZ_CHECK(again.UnmarshalBinary(*once).ok());
  FUZZ_CHECK(again.Items() == v.Items());
  return 0;
}
