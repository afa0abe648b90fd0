#include "draventa/pkg/converter/pytorch/buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace draventa::converter::pytorch {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLarge = size_t{1} << 20;

// Large blocks are mapped and unmapped directly, so that freeing one always returns its memory.
struct Unmap {
  size_t length;
  void operator()(std::byte* p) const { munmap(p, length); }
};

}  // namespace

std::shared_ptr<std::byte[]> AllocateBytes(size_t size) {
  if (size < kLarge) return std::make_unique_for_overwrite<std::byte[]>(size);
  if (size > SIZE_MAX / 2) return nullptr;
  const size_t length = (size + kPage - 1) / kPage * kPage;
  const size_t mapped = length + kHugePage;
  // Pages are committed only as they are written, so a block that a short source never fills
  // costs nothing.
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  // Keep the 2 MiB-aligned part only.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (begin + kHugePage - 1) / kHugePage * kHugePage;
  if (start > begin) munmap(raw, start - begin);
  const uintptr_t end = begin + mapped;
  if (end > start + length) munmap(reinterpret_cast<void*>(start + length), end - (start + length));
  auto* p = reinterpret_cast<std::byte*>(start);
  madvise(p, length, MADV_HUGEPAGE);  // a hint: failure only costs speed
  return std::shared_ptr<std::byte[]>(p, Unmap{length});
}

}  // namespace draventa::converter::pytorch
