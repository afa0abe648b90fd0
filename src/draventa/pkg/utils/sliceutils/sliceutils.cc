#include "draventa/pkg/utils/sliceutils/sliceutils.h"

#include <algorithm>
#include <numeric>

namespace draventa::utils::sliceutils {

IndexedSlice NewIndexedSlice(std::span<double> values) {
  IndexedSlice s;
  s.Slice = values;
  s.Indices.resize(values.size());
  std::iota(s.Indices.begin(), s.Indices.end(), std::size_t{0});
  return s;
}

void IndexedSlice::SortStable(bool reverse) {
  const std::size_t n = Len();
  // Sort a permutation, then apply it to both lists: the values themselves move only once.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return reverse ? Less(b, a) : Less(a, b); });
  std::vector<double> values(n);
  std::vector<std::size_t> indices(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = Slice[order[i]];
    indices[i] = Indices[order[i]];
  }
  std::copy(values.begin(), values.end(), Slice.begin());
  Indices = std::move(indices);
}

}  // namespace draventa::utils::sliceutils
