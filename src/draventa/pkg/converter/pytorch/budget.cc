/*
 * Implements the reading budget. ForFile derives the limit from the file size with saturating
 * arithmetic. Check compares a request with what is left. Charge adds a request only when Check
 * passes, so used_ never exceeds limit_.
 */
#include "draventa/pkg/converter/pytorch/budget.h"

#include "common/strings.h"

namespace draventa::converter::pytorch {

const common::Error& ErrOverBudget() {
  static const common::Error error("over budget");
  return error;
}

Budget Budget::ForFile(uint64_t file_size) {
  uint64_t limit;
  // Example: a 100 MiB file gets 4 × 100 MiB + 64 MiB = 464 MiB. If either step overflows, the
  // limit saturates at UINT64_MAX instead of wrapping to a small value.
  if (__builtin_mul_overflow(file_size, kBudgetFactor, &limit) ||
      __builtin_add_overflow(limit, kBudgetAllowance, &limit)) {
    limit = UINT64_MAX;
  }
  return Budget(limit, true);
}

common::Status Budget::Check(uint64_t bytes) const {
  // Comparing with limit_ - used_ rather than used_ + bytes cannot overflow, and since Charge
  // keeps used_ <= limit_, the subtraction never wraps either.
  if (bytes <= limit_ - used_) return common::OkStatus();
  // Only a budget made by ForFile explains its limit as factor times size plus allowance; the
  // allowance is shown in MiB by shifting it right by 20.
  if (of_file_) {
    return common::Error(
        common::Sprintf("needs more than %llu bytes to read, past its budget of %llu times its "
                        "size plus %llu MiB",
                        static_cast<unsigned long long>(limit_),
                        static_cast<unsigned long long>(kBudgetFactor),
                        static_cast<unsigned long long>(kBudgetAllowance >> 20)),
        ErrOverBudget());
  }
  return common::Error(common::Sprintf("needs more than its budget of %llu bytes",
                                       static_cast<unsigned long long>(limit_)),
                       ErrOverBudget());
}

common::Status Budget::Charge(uint64_t bytes) {
  RETURN_IF_ERROR(Check(bytes));
  used_ += bytes;
  return common::OkStatus();
}

}  // namespace draventa::converter::pytorch
