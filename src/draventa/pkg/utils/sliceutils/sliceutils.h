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

// The contract of a binary heap of 64-bit floats: a list that HeapInit and HeapPop keep ordered so
// that the element i with the least Less(i, ·) sits at index 0.
class Heap {
 public:
  virtual ~Heap() = default;
  virtual std::size_t Len() const = 0;
  virtual bool Less(std::size_t i, std::size_t j) const = 0;
  virtual void Swap(std::size_t i, std::size_t j) = 0;
  // Appends x at the end.
  virtual void Push(double x) = 0;
  // Removes and returns the last value; the list must not be empty.
  virtual double Pop() = 0;
};

// A list of 64-bit floats ordered by <.
class OrderedHeap final : public Heap {
 public:
  OrderedHeap() = default;
  explicit OrderedHeap(std::vector<double> values) : Values(std::move(values)) {}
  std::vector<double> Values;

  std::size_t Len() const override { return Values.size(); }
  bool Less(std::size_t i, std::size_t j) const override { return Values[i] < Values[j]; }
  void Swap(std::size_t i, std::size_t j) override { std::swap(Values[i], Values[j]); }
  void Push(double x) override { Values.push_back(x); }
  double Pop() override {
    const double x = Values.back();
    Values.pop_back();
    return x;
  }
};

// A view of another heap with the order reversed: Less(i, j) is the inner heap's Less(j, i); every
// other operation forwards. The inner heap must outlive the view.
class ReverseHeap final : public Heap {
 public:
  explicit ReverseHeap(Heap& inner) : inner_(inner) {}
  std::size_t Len() const override { return inner_.Len(); }
  bool Less(std::size_t i, std::size_t j) const override { return inner_.Less(j, i); }
  void Swap(std::size_t i, std::size_t j) override { inner_.Swap(i, j); }
  void Push(double x) override { inner_.Push(x); }
  double Pop() override { return inner_.Pop(); }

 private:
  Heap& inner_;
};

// Orders the whole list as a heap (linear time).
void HeapInit(Heap& h);
// Removes and returns the least element (index 0); the heap must not be empty.
double HeapPop(Heap& h);
// Adds x and restores the order.
void HeapPush(Heap& h, double x);

}  // namespace draventa::utils::sliceutils
