#include "draventa/pkg/converter/pytorch/params_provider.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "draventa/pkg/converter/pytorch/buffer.h"

namespace draventa::converter::pytorch {

static_assert(std::endian::native == std::endian::little,
              "checkpoint storages are little-endian and read as they are");

namespace {

using common::Error;
using common::Result;
using common::Sprintf;
using common::Status;

template <typename T>
void CopyRun(const std::byte* src, int64_t count, int64_t stride, T* out) {
  if (stride == 1) {
    if constexpr (std::is_same_v<T, float>) {
      std::memcpy(out, src, static_cast<size_t>(count) * sizeof(float));
    } else {
      // Through a small aligned block, so that the widening loop vectorises.
      constexpr int64_t kBlock = 1024;
      float block[kBlock];
      for (int64_t at = 0; at < count; at += kBlock) {
        int64_t n = std::min(kBlock, count - at);
        std::memcpy(block, src + at * static_cast<int64_t>(sizeof(float)),
                    static_cast<size_t>(n) * sizeof(float));
        for (int64_t i = 0; i < n; ++i) out[at + i] = static_cast<T>(block[i]);
      }
    }
    return;
  }
  for (int64_t i = 0; i < count; ++i) {
    float v;
    std::memcpy(&v, src + i * stride * static_cast<int64_t>(sizeof(float)), sizeof v);
    out[i] = static_cast<T>(v);
  }
}

// True when the elements lie in row-major order without gaps.
bool IsRowMajor(const Tensor& t) {
  int64_t expected = 1;
  for (size_t i = t.sizes.size(); i-- > 0;) {
    if (t.sizes[i] != 1 && t.strides[i] != expected) return false;
    expected *= t.sizes[i];
  }
  return true;
}

// The first byte of a tensor's values in its storage.
const std::byte* First(const Tensor& t) {
  return t.storage->bytes().data() + t.offset * static_cast<int64_t>(sizeof(float));
}

// True when the storage already holds the tensor's values as the list must have them, so that the
// list shares the storage's memory instead of copying it.
template <typename T>
bool SharesStorage(const Tensor& t) {
  return std::is_same_v<T, float> && t.numel() > 0 && IsRowMajor(t) &&
         reinterpret_cast<uintptr_t>(First(t)) % alignof(T) == 0;
}

// The storage whose memory a storage is, or a part of.
const Storage* RootOf(const Storage* s) { return s->view().root != nullptr ? s->view().root : s; }

// What tensors of one window onto one memory hold alike (tied weights): their root storage, the
// offset of their first element in it, their sizes and strides.
using Window = std::tuple<const Storage*, int64_t, std::vector<int64_t>, std::vector<int64_t>>;

Window WindowOf(const Tensor& t) {
  return {RootOf(t.storage), t.storage->view().offset + t.offset, t.sizes, t.strides};
}

}  // namespace

Status ForEachTensor(const Value& root,
                     const std::function<Status(const std::string&, const Tensor&)>& fn) {
  if (!root.is_dict()) return common::OkStatus();
  for (const auto& [key, value] : root.entries()) {
    if (!key->is(Value::Kind::kString)) {
      return Error(Sprintf("pytorch: checkpoint key of type %s, not a text",
                           std::string(key->TypeName()).c_str()));
    }
    if (!value->is(Value::Kind::kTensor)) {
      return Error(Sprintf("pytorch: checkpoint entry %s is a %s, not a tensor",
                           common::Quote(key->text()).c_str(), std::string(value->TypeName()).c_str()));
    }
    RETURN_IF_ERROR(fn(key->text(), value->tensor()));
  }
  return common::OkStatus();
}

template <typename T>
Result<Values<T>> TensorValues(const std::string& name, const Tensor& t) {
  if (t.storage->dtype() != DType::kFloat32) {
    return Error(Sprintf("pytorch: tensor %s holds %s values, not float32", common::Quote(name).c_str(),
                         std::string(DTypeName(t.storage->dtype())).c_str()));
  }
  if (t.sizes.size() != 1 && t.sizes.size() != 2) {
    return Error(Sprintf("pytorch: tensor %s has %zu sizes; only 1 or 2 are supported",
                         common::Quote(name).c_str(), t.sizes.size()));
  }
  if (t.strides.size() != t.sizes.size()) {
    return Error(Sprintf("pytorch: tensor %s has %zu sizes but %zu strides", common::Quote(name).c_str(),
                         t.sizes.size(), t.strides.size()));
  }
  int64_t count = t.numel();
  if (SharesStorage<T>(t)) {
    // The list shares the storage's memory, which the storage gave up to the provider.
    return Values<T>(std::shared_ptr<const T[]>(t.storage->shared_data(),
                                                reinterpret_cast<const T*>(First(t))),
                     static_cast<size_t>(count));
  }
  std::shared_ptr<T[]> data = AllocateArray<T>(static_cast<size_t>(count));
  if (!data) {
    return Error(Sprintf("pytorch: tensor %s: cannot allocate %lld values", common::Quote(name).c_str(),
                         static_cast<long long>(count)));
  }
  if (count > 0) {
    const std::byte* base = First(t);
    if (t.sizes.size() == 1) {
      CopyRun(base, count, t.strides[0], data.get());
    } else {
      int64_t rows = t.sizes[0];
      int64_t cols = t.sizes[1];
      int64_t row_stride = t.strides[0];
      int64_t col_stride = t.strides[1];
      if (cols == 1) col_stride = 1;  // the stride of a dimension of size 1 is never used
      if (rows == 1) row_stride = cols;
      if (col_stride == 1 && row_stride == cols) {
        CopyRun(base, count, 1, data.get());
      } else {
        for (int64_t r = 0; r < rows; ++r) {
          CopyRun(base + r * row_stride * static_cast<int64_t>(sizeof(float)), cols, col_stride,
                  data.get() + r * cols);
        }
      }
    }
  }
  return Values<T>(std::shared_ptr<const T[]>(std::move(data)), static_cast<size_t>(count));
}

template <typename T>
Status LoadTensors(const std::string& path,
                   const std::function<std::string(std::string_view)>& name_mapping,
                   std::vector<std::pair<std::string, Values<T>>>& out) {
  ASSIGN_OR_RETURN(Checkpoint checkpoint, ReadCheckpoint(path));
  // How many entries still need each storage, so that its bytes go as soon as they are copied.
  std::unordered_map<Storage*, int> uses;
  uint64_t values = 0;  // of the tensors read, saturating
  RETURN_IF_ERROR(ForEachTensor(checkpoint.root(), [&](const std::string&, const Tensor& t) {
    ++uses[t.storage];
    if (t.storage->dtype() == DType::kFloat32 &&
        __builtin_add_overflow(values, static_cast<uint64_t>(std::max<int64_t>(t.numel(), 0)),
                               &values)) {
      values = UINT64_MAX;
    }
    return common::OkStatus();
  }));
  // Tensors may view their storages in any way, repeating values (a stride of 0) or sharing one
  // storage between many entries; what they hold is copied. Real checkpoints repeat little (a
  // table tied to a few names), so tensors holding many times more values than their storages are
  // refused rather than copied into a memory that a small file could exhaust. Storages that are
  // parts of one storage (old layouts) count that storage once.
  std::set<const Storage*> roots;
  for (const auto& [storage, count] : uses) {
    if (storage->dtype() == DType::kFloat32) roots.insert(RootOf(storage));
  }
  uint64_t stored = 0;
  for (const Storage* root : roots) stored += static_cast<uint64_t>(root->size());
  uint64_t allowed;
  if (__builtin_mul_overflow(stored, kMaxValuesPerStoredValue, &allowed)) allowed = UINT64_MAX;
  if (values > allowed) {
    return Error(Sprintf(
        "pytorch: checkpoint %s: its tensors hold %llu values, more than %llu times the %llu "
        "values of their storages",
        common::Quote(path).c_str(), static_cast<unsigned long long>(values),
        static_cast<unsigned long long>(kMaxValuesPerStoredValue),
        static_cast<unsigned long long>(stored)));
  }
  // The copies are paid from the checkpoint's budget before any is made. Entries of one window
  // (tied weights) share one list.
  std::map<Window, Values<T>> lists;
  uint64_t copied = 0;  // bytes, saturating
  RETURN_IF_ERROR(ForEachTensor(checkpoint.root(), [&](const std::string&, const Tensor& t) {
    if (t.storage->dtype() != DType::kFloat32 || SharesStorage<T>(t)) return common::OkStatus();
    if (!lists.try_emplace(WindowOf(t)).second) return common::OkStatus();
    uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<uint64_t>(std::max<int64_t>(t.numel(), 0)), sizeof(T),
                               &bytes) ||
        __builtin_add_overflow(copied, bytes, &copied)) {
      copied = UINT64_MAX;
    }
    return common::OkStatus();
  }));
  if (Status s = checkpoint.budget().Charge(copied); !s.ok()) {
    return Error::Wrap("pytorch: checkpoint " + common::Quote(path), s.error());
  }
  return ForEachTensor(checkpoint.root(), [&](const std::string& key, const Tensor& t) -> Status {
    if (t.storage->dtype() == DType::kFloat32) {
      Values<T>* shared = nullptr;
      if (auto it = lists.find(WindowOf(t)); it != lists.end()) shared = &it->second;
      if (shared == nullptr || shared->data() == nullptr) {
        ASSIGN_OR_RETURN(Values<T> values, TensorValues<T>(key, t));
        if (shared != nullptr) *shared = values;
        out.emplace_back(name_mapping ? name_mapping(key) : key, std::move(values));
      } else {
        out.emplace_back(name_mapping ? name_mapping(key) : key, *shared);
      }
    }
    if (--uses[t.storage] == 0) t.storage->Release();
    return common::OkStatus();
  });
}

template Result<Values<float>> TensorValues<float>(const std::string&, const Tensor&);
template Result<Values<double>> TensorValues<double>(const std::string&, const Tensor&);
template Status LoadTensors<float>(const std::string&,
                                   const std::function<std::string(std::string_view)>&,
                                   std::vector<std::pair<std::string, Values<float>>>&);
template Status LoadTensors<double>(const std::string&,
                                    const std::function<std::string(std::string_view)>&,
                                    std::vector<std::pair<std::string, Values<double>>>&);

}  // namespace draventa::converter::pytorch
