// The binary form of a dense matrix, read at any offset (the first input byte picks the offset of
// the rest inside a buffer) through both readers (copying and viewing): a form that reads gives a
// shape that matches its values, and writing it out and reading that back gives the same form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "mirel/mat/dense.h"
#include "check.h"

namespace {

template <class E>
void RoundTrip(std::span<std::uint8_t> bytes) {
  auto copied = std::make_shared<mirel::mat::Dense<E>>();
  const common::Status s = copied->UnmarshalBinary(std::span<const std::uint8_t>(bytes));
  auto viewed = std::make_shared<mirel::mat::Dense<E>>();
  const common::Status v = viewed->UnmarshalBinary(bytes, nullptr);
  FUZZ_CHECK(s.ok() == v.ok());
  if (!s.ok()) return;
  FUZZ_CHECK(copied->Shape().size() == 2);
  FUZZ_CHECK(static_cast<long long>(copied->Shape()[0]) * copied->Shape()[1] == copied->Size());
  common::Result<std::vector<std::uint8_t>> once = copied->MarshalBinary();
  FUZZ_CHECK(once.ok());
  common::Result<std::vector<std::uint8_t>> from_view = viewed->MarshalBinary();
  FUZZ_CHECK(from_view.ok() && *from_view == *once);
  auto again = std::make_shared<mirel::mat::Dense<E>>();
  FUZZ_CHECK(again->UnmarshalBinary(std::span<const std::uint8_t>(*once)).ok());
  common::Result<std::vector<std::uint8_t>> twice = again->MarshalBinary();
  FUZZ_CHECK(twice.ok() && *twice == *once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t offset = data[0] % 16;
  const std::size_t n = size - 1;
  // The buffer holds exactly the form after `offset` bytes, so reads past its end are caught.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[offset + n]);
  std::memcpy(buffer.get() + offset, data + 1, n);
  const std::span<std::uint8_t> bytes(buffer.get() + offset, n);
  RoundTrip<float>(bytes);
  std::memcpy(buffer.get() + offset, data + 1, n);  // the view may have been changed in place
  RoundTrip<double>(bytes);
  return 0;
}
