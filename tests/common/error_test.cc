/*
 * Tests the Error and Result helpers. Wrap puts its context in front of the wrapped message and
 * keeps it reachable through cause(). Is matches the very sentinel object, not another Error with
 * the same text. ASSIGN_OR_RETURN and RETURN_IF_ERROR pass a value on, or return the first error
 * unchanged.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

Result<int> Parse(bool fail) {
  if (fail) return Error("bad number");
  return 7;
}

Result<int> Twice(bool fail) {
  // With fail set, Parse's error leaves here as it is, so Check still reports "bad number" two
  // calls up.
  ASSIGN_OR_RETURN(int v, Parse(fail));
  return 2 * v;
}

Status Check(bool fail) {
  RETURN_IF_ERROR(Twice(fail));
  return OkStatus();
}

TEST(ErrorTest, WrapPutsContextInFrontAndKeepsIdentity) {
  const Error sentinel("input sequence too long");
  Error wrapped = Error::Wrap("failed to load model", Error(sentinel.message() + ": 5 > 3", sentinel));
  EXPECT_EQ(wrapped.message(), "failed to load model: input sequence too long: 5 > 3");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error("input sequence too long")));
  ASSERT_TRUE(wrapped.cause().has_value());
  EXPECT_EQ(wrapped.cause()->message(), "input sequence too long: 5 > 3");
}

TEST(ErrorTest, MacrosPassValuesAndErrorsThrough) {
  ASSERT_TRUE(Twice(false).ok());
  EXPECT_EQ(*Twice(false), 14);
  ASSERT_FALSE(Twice(true).ok());
  EXPECT_EQ(Twice(true).error().message(), "bad number");
  EXPECT_TRUE(Check(false).ok());
  EXPECT_EQ(Check(true).error().message(), "bad number");
}

}  // namespace
}  // namespace common
