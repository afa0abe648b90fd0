// Sorting aids for lists of scores.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace draventa::utils::sliceutils {

// A list of values sorted together with the positions they had before sorting. `Slice` views the
// caller's list (not a copy), so sorting reorders the caller's values in place.
class IndexedSlice {
 public:
  std::span<double> Slice;
  // Indices[i] is the position that Slice[i] had before any sorting.
  std::vector<std::size_t> Indices;

  std::size_t Len() const { return Indices.size(); }
  bool Less(std::size_t i, std::size_t j) const { return Slice[i] < Slice[j]; }
  // Swaps entries i and j in both lists at once.
  void Swap(std::size_t i, std::size_t j) {
    std::swap(Slice[i], Slice[j]);
    std::swap(Indices[i], Indices[j]);
  }

  // Stable sort, ascending by value, or descending (the reversed Less) when `reverse` is set;
  // equal values keep their order either way.
  void SortStable(bool reverse = false);
};

// An IndexedSlice over `values` itself with positions 0, 1, ..., n-1.
IndexedSlice NewIndexedSlice(std::span<double> values);

}  // namespace draventa::utils::sliceutils
