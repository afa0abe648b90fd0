/*
 * Pairs a list of scores with their original positions for stable sorting, and runs a binary
 * min-heap over the abstract Heap interface. NewIndexedSlice views the caller's values with
 * positions 0 to n-1, and SortStable reorders values and positions together. HeapInit, HeapPop and
 * HeapPush keep the heap order by sifting with Up and Down, reaching the elements only through
 * Len, Less, Swap, Push and Pop, so a ReverseHeap gets max-heap order from the same code.
 */
#include "draventa/pkg/utils/sliceutils/sliceutils.h"

#include <algorithm>
#include <numeric>

namespace draventa::utils::sliceutils {

IndexedSlice NewIndexedSlice(std::span<double> values) {
  IndexedSlice s;
  s.Slice = values;
  s.Indices.resize(values.size());
  // The positions start as 0..n-1, so after any sort Indices[i] still names where Slice[i] first
  // stood.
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

namespace {

void Up(Heap& h, std::size_t j) {
  while (j > 0) {
    // Parent of j in the array layout, e.g. j=4 and j=3 both give parent 1.
    const std::size_t i = (j - 1) / 2;
    if (i == j || !h.Less(j, i)) break;
    h.Swap(i, j);
    j = i;
  }
}

// Moves element i0 down within the first n elements; true when it moved.
bool Down(Heap& h, std::size_t i0, std::size_t n) {
  std::size_t i = i0;
  for (;;) {
    const std::size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    std::size_t j = j1;
    // Takes the smaller child, so the value that moves up stays no greater than its sibling.
    if (const std::size_t j2 = j1 + 1; j2 < n && h.Less(j2, j1)) j = j2;
    if (!h.Less(j, i)) break;
    h.Swap(i, j);
    i = j;
  }
  return i > i0;
}

}  // namespace

void HeapInit(Heap& h) {
  const std::size_t n = h.Len();
  // Elements from n/2 on are leaves and already heaps, so sifting runs from the last parent down
  // to the root, e.g. n=7 visits 2, 1, 0.
  for (std::size_t i = n / 2; i-- > 0;) Down(h, i, n);
}

double HeapPop(Heap& h) {
  const std::size_t n = h.Len() - 1;
  // The least element goes to the end, the first n elements are reordered without it, and Pop then
  // removes it.
  h.Swap(0, n);
  Down(h, 0, n);
  return h.Pop();
}

void HeapPush(Heap& h, double x) {
  h.Push(x);
  // The new element starts at the last index and rises past each greater parent.
  Up(h, h.Len() - 1);
}

}  // namespace draventa::utils::sliceutils
