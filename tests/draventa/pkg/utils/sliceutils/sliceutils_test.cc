/*
 * Tests IndexedSlice, which pairs the caller's vector of doubles with a list of original positions
 * and keeps both in step as it sorts or swaps. SortStable(true) puts the largest value first.
 * Equal values keep their original order in both directions. The caller's vector itself is
 * reordered, not a copy.
 */
#include "draventa/pkg/utils/sliceutils/sliceutils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace draventa::utils::sliceutils {
namespace {

using ::testing::ElementsAre;

TEST(IndexedSliceTest, ReverseSortMovesCallersValuesWithTheirPositions) {
  std::vector<double> values = {0.2, 0.5, 0.3};
  IndexedSlice s = NewIndexedSlice(values);
  EXPECT_THAT(s.Indices, ElementsAre(0, 1, 2));
  s.SortStable(/*reverse=*/true);
  EXPECT_THAT(values, ElementsAre(0.5, 0.3, 0.2));  // the caller's list itself
  EXPECT_THAT(s.Indices, ElementsAre(1, 2, 0));
}

TEST(IndexedSliceTest, EqualValuesKeepTheirOrderBothWays) {
  std::vector<double> values = {0.1, 0.4, 0.1, 0.4};
  IndexedSlice s = NewIndexedSlice(values);
  s.SortStable(true);
  EXPECT_THAT(s.Indices, ElementsAre(1, 3, 0, 2));
  // The assignment inside the call resets values before the new slice is made; ascending order
  // then puts 0.1 from positions 1 and 3 first.
  s = NewIndexedSlice(values = {0.4, 0.1, 0.4, 0.1});
  s.SortStable(false);
  EXPECT_THAT(s.Indices, ElementsAre(1, 3, 0, 2));
}

TEST(IndexedSliceTest, SwapAndLessFollowTheSortContract) {
  std::vector<double> values = {3, 1};
  IndexedSlice s = NewIndexedSlice(values);
  EXPECT_EQ(s.Len(), 2u);
  // Less compares the values at the two positions: 3 < 1 is false, and after the swap 1 < 3 is
  // true.
  EXPECT_FALSE(s.Less(0, 1));
  s.Swap(0, 1);
  EXPECT_THAT(values, ElementsAre(1, 3));
  EXPECT_THAT(s.Indices, ElementsAre(1, 0));
  EXPECT_TRUE(s.Less(0, 1));
}

}  // namespace
}  // namespace draventa::utils::sliceutils
