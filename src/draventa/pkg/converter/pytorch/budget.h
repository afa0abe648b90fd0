// The budget of reading one checkpoint: every byte the reader takes in (read from the file, or
// decompressed from an archive member: pickles, storages and the bytes it passes over), every byte
// of the structures its pickles decode to (values, their items and entries, storages, tensors, the
// decoder's memo and stack), and every byte that the parameter provider copies out of the tensors
// is counted, and the total may not pass kBudgetFactor times the file's size plus
// kBudgetAllowance. The count only grows (nothing released is given back), so it bounds both the
// memory that reading holds at its peak and the work it does.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace draventa::converter::pytorch {

inline constexpr uint64_t kBudgetFactor = 4;
inline constexpr uint64_t kBudgetAllowance = uint64_t{64} << 20;

// The error at the end of the cause chain of every refusal over a budget.
const common::Error& ErrOverBudget();

class Budget {
 public:
  // A budget of `limit` bytes, for anything but a whole checkpoint (a pickle decoded alone).
  explicit Budget(uint64_t limit) : limit_(limit) {}
  // The budget of reading a checkpoint file of `file_size` bytes.
  static Budget ForFile(uint64_t file_size);

  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_; }

  // Counts `bytes` more; past the limit, an error that names the figure, and nothing is counted.
  common::Status Charge(uint64_t bytes);
  // The error Charge would give for `bytes` more, without counting them.
  common::Status Check(uint64_t bytes) const;

 private:
  Budget(uint64_t limit, bool of_file) : limit_(limit), of_file_(of_file) {}

  uint64_t limit_;
  uint64_t used_ = 0;
  bool of_file_ = false;
};

}  // namespace draventa::converter::pytorch
