/*
 * Death tests for the two ways to stop. Panic prints "panic: " and the message, then exits with 2.
 * LogFatal prints a date-and-time stamped line, then exits with 1.
 */
#include "common/fatal.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(FatalDeathTest, PanicWritesMessageAndExitsWithTwo) {
  EXPECT_EXIT(Panic("mat: matrices have incompatible dimensions"), testing::ExitedWithCode(2),
              "^panic: mat: matrices have incompatible dimensions\n$");
}

TEST(FatalDeathTest, LogFatalWritesDatedLineAndExitsWithOne) {
  EXPECT_EXIT(LogFatal("nn: invalid index"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} nn: invalid index\n$");
}

}  // namespace
}  // namespace common
