// Shared helper of the kernel files: how the fixed addition order splits a list.
#pragma once

#include <cstddef>

namespace mirel::mat::matfuncs {
namespace {  // internal linkage: included by files built for different instruction sets

// Of `regs` full registers' worth of values, the number consumed by the blocks of 14, then 8,
// then 4 registers (each size repeated while it fits); the rest go one register at a time. The
// result is even, so block registers alternate between the two accumulators A, B, A, B, ...
constexpr std::size_t BlockRegisters(std::size_t regs) {
  std::size_t rest = regs % 14;
  if (rest >= 8) rest -= 8;
  if (rest >= 4) rest -= 4;
  return regs - rest;
}

}  // namespace
}  // namespace mirel::mat::matfuncs
