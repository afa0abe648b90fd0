// Uninitialised memory for tensor data. Blocks of a megabyte or more are aligned to 2 MiB and
// asked to be backed by huge pages, so that filling a large storage does not pay one page fault
// per 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace draventa::converter::pytorch {

// Null when the memory cannot be had.
std::shared_ptr<std::byte[]> AllocateBytes(size_t size);

// An array of n trivially constructible values, uninitialised.
template <typename T>
std::shared_ptr<T[]> AllocateArray(size_t n) {
  static_assert(std::is_trivially_default_constructible_v<T>);
  if (n > SIZE_MAX / sizeof(T)) return nullptr;
  std::shared_ptr<std::byte[]> bytes = AllocateBytes(n * sizeof(T));
  if (!bytes) return nullptr;
  return std::shared_ptr<T[]>(bytes, reinterpret_cast<T*>(bytes.get()));
}

}  // namespace draventa::converter::pytorch
