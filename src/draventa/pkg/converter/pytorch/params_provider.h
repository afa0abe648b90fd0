// ParamsProvider: the floating-point parameters of a PyTorch checkpoint as a table from parameter
// name to a flat list of values in row-major order, for 32-bit or 64-bit elements. Converters give
// it a name mapping (applied to every checkpoint name as it is read) and a pre-processing step (run
// once on the filled table), then map the entries onto their models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fatal.h"
#include "common/strings.h"
#include "draventa/pkg/converter/pytorch/checkpoint.h"

namespace draventa::converter::pytorch {

// An immutable list of values. Copies and sub-ranges share one block of memory, so a list can be
// cut into parts (per attention head, per embedding row) without copying.
template <typename T>
class Values {
 public:
  Values() = default;
  explicit Values(std::vector<T> values) {
    auto owner = std::make_shared<std::vector<T>>(std::move(values));
    size_ = owner->size();
    data_ = std::shared_ptr<const T[]>(owner, owner->data());
  }
  Values(std::shared_ptr<const T[]> data, size_t size) : data_(std::move(data)), size_(size) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return data_.get(); }
  std::span<const T> span() const { return {data_.get(), size_}; }
  const T* begin() const { return data_.get(); }
  const T* end() const { return data_.get() + size_; }
  const T& operator[](size_t i) const { return data_[i]; }
  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }

  // The values [offset, offset + count), sharing this list's memory. A range outside the list is
  // a broken invariant of the caller.
  Values Sub(size_t offset, size_t count) const {
    if (offset > size_ || count > size_ - offset) {
      common::Panic(common::Sprintf("pytorch: range [%zu:%zu] out of a list of %zu values", offset,
                                    offset + count, size_));
    }
    return Values(std::shared_ptr<const T[]>(data_, data_.get() + offset), count);
  }

 private:
  std::shared_ptr<const T[]> data_;
  size_t size_ = 0;
};

// Calls fn(name, tensor) for each entry of a checkpoint's top object when it is a dictionary
// (plain or ordered), in stored order; any other top object has no entries. An entry whose key is
// not a text or whose value is not a tensor is an error.
common::Status ForEachTensor(const Value& root,
                             const std::function<common::Status(const std::string&, const Tensor&)>& fn);

// The values of a tensor with one or two sizes, in row-major order, read through its strides and
// converted to T; `name` is for messages. Any other number of sizes is an error. The tensor must
// have passed CheckTensorBounds (as every tensor of a read checkpoint has).
template <typename T>
common::Result<Values<T>> TensorValues(const std::string& name, const Tensor& tensor);

template <typename T>
class ParamsProvider {
 public:
  using MappingFunc = std::function<std::string(std::string_view)>;
  using PreProcessingFunc = std::function<common::Status(ParamsProvider<T>&)>;
  using IterateFunc = std::function<common::Status(const std::string&, const Values<T>&)>;

  ParamsProvider() = default;

  ParamsProvider& WithNameMapping(MappingFunc f) {
    name_mapping_ = std::move(f);
    return *this;
  }
  ParamsProvider& WithPreProcessing(PreProcessingFunc f) {
    pre_processing_ = std::move(f);
    return *this;
  }

  // Reads the checkpoint and stores each 32-bit float tensor of its top dictionary under its
  // (mapped) name, replacing any entry of that name; tensors of other element types are skipped.
  // Tensors that hold more than kMaxValuesPerStoredValue times the values of their storages are
  // refused, and so is a checkpoint whose copies would pass the budget of its reading (entries of
  // one window onto one storage, as tied weights are, share one list). Then runs the
  // pre-processing step and returns its result. On a failure before that step the table is left
  // as it was.
  common::Status Load(const std::string& path);

  // Calls fn for each entry, in no fixed order; stops at the first error and returns it.
  common::Status Iterate(const IterateFunc& fn) const {
    for (const auto& [name, values] : params_) RETURN_IF_ERROR(fn(name, values));
    return common::OkStatus();
  }

  void Set(std::string name, Values<T> values) { params_[std::move(name)] = std::move(values); }

  // The entry's values, or an empty list when absent.
  Values<T> Get(const std::string& name) const {
    auto it = params_.find(name);
    return it == params_.end() ? Values<T>() : it->second;
  }

  // The entry's values (empty when absent), removing the entry.
  Values<T> Pop(const std::string& name) {
    auto it = params_.find(name);
    if (it == params_.end()) return Values<T>();
    Values<T> v = std::move(it->second);
    params_.erase(it);
    return v;
  }

  void Delete(const std::string& name) { params_.erase(name); }

  size_t size() const { return params_.size(); }
  bool Contains(const std::string& name) const { return params_.count(name) != 0; }

 private:
  std::unordered_map<std::string, Values<T>> params_;
  MappingFunc name_mapping_;
  PreProcessingFunc pre_processing_;
};

template <typename T>
ParamsProvider<T> NewParamsProvider() {
  return ParamsProvider<T>();
}

// The most values that the 32-bit tensors of a checkpoint may hold for each value of their
// storages (storages that are parts of one storage count that one once); a checkpoint whose
// tensors repeat their storages' values more is refused.
inline constexpr uint64_t kMaxValuesPerStoredValue = 8;

// The loading loop, shared by both widths: fills `out` with (mapped name, values) in checkpoint
// order, dropping each storage's bytes once its last tensor has been copied. The copies are
// charged to the checkpoint's budget before the first is made.
template <typename T>
common::Status LoadTensors(const std::string& path,
                           const std::function<std::string(std::string_view)>& name_mapping,
                           std::vector<std::pair<std::string, Values<T>>>& out);

template <typename T>
common::Status ParamsProvider<T>::Load(const std::string& path) {
  std::vector<std::pair<std::string, Values<T>>> loaded;
  RETURN_IF_ERROR(LoadTensors<T>(path, name_mapping_, loaded));
  for (auto& [name, values] : loaded) params_[std::move(name)] = std::move(values);
  loaded.clear();
  if (!pre_processing_) return common::OkStatus();
  return pre_processing_(*this);
}

}  // namespace draventa::converter::pytorch
