// A decoder of Python pickles (protocols 0 to 5 opcodes, as written by protocols 2 to 5) that builds
// plain values only. It never runs or imports anything: the only global names it accepts are the few
// that PyTorch state dictionaries use, each of which it interprets itself; any other global is an
// error naming it. Tensors arrive through persistent ids, resolved by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/converter/pytorch/budget.h"
#include "draventa/pkg/converter/pytorch/stream.h"

namespace draventa::converter::pytorch {

// Element types of tensor storages.
enum class DType : uint8_t {
  kFloat64,
  kFloat32,
  kFloat16,
  kBFloat16,
  kInt64,
  kInt32,
  kInt16,
  kInt8,
  kUInt8,
  kBool,
  kComplex64,
  kComplex128,
};

size_t ElementSize(DType dtype);
// "float32", "int64", ...
std::string_view DTypeName(DType dtype);

// A block of tensor elements, named by a key inside its checkpoint. The checkpoint reader fills the
// bytes once the pickle that refers to the storage has been decoded.
class Storage {
 public:
  Storage(std::string key, DType dtype, int64_t declared_count)
      : key_(std::move(key)), dtype_(dtype), declared_count_(declared_count) {}

  const std::string& key() const { return key_; }
  DType dtype() const { return dtype_; }
  // The element count that the pickle announced.
  int64_t declared_count() const { return declared_count_; }

  bool loaded() const { return loaded_; }
  // The bytes present (empty until loaded).
  std::span<const std::byte> bytes() const { return {data_.get(), size_bytes_}; }
  // The number of whole elements present.
  int64_t size() const { return static_cast<int64_t>(size_bytes_ / ElementSize(dtype_)); }

  void SetBytes(std::shared_ptr<const std::byte[]> data, size_t size_bytes) {
    data_ = std::move(data);
    size_bytes_ = size_bytes;
    loaded_ = true;
  }
  // Drops the bytes (after their last use).
  void Release() {
    data_.reset();
    size_bytes_ = 0;
  }
  const std::shared_ptr<const std::byte[]>& shared_data() const { return data_; }

  // A storage that is a part of another one (old layouts): `count` elements of `root` from element
  // `offset` on. Resolved by the reader once the root is loaded.
  struct ViewOf {
    Storage* root = nullptr;
    int64_t offset = 0;
    int64_t count = 0;
  };
  const ViewOf& view() const { return view_; }
  void SetView(ViewOf view) { view_ = view; }

 private:
  std::string key_;
  DType dtype_;
  int64_t declared_count_;
  std::shared_ptr<const std::byte[]> data_;
  size_t size_bytes_ = 0;
  bool loaded_ = false;
  ViewOf view_;
};

// A tensor: a strided window onto a storage (offset and strides counted in elements).
struct Tensor {
  Storage* storage = nullptr;
  int64_t offset = 0;
  std::vector<int64_t> sizes;
  std::vector<int64_t> strides;
  bool requires_grad = false;

  // The product of the sizes (1 for no sizes).
  int64_t numel() const;
};

// Checks that every element the tensor addresses lies inside its loaded storage: as many strides
// as sizes, no negative size, stride or offset, and no arithmetic overflow.
common::Status CheckTensorBounds(const Tensor& tensor);

// The globals the decoder accepts, each interpreted by the decoder itself.
enum class GlobalKind : uint8_t {
  kOrderedDict,        // collections.OrderedDict
  kRebuildTensorV2,    // torch._utils._rebuild_tensor_v2
  kRebuildParameter,   // torch._utils._rebuild_parameter
  kTorchSize,          // torch.Size
  kStorageType,        // torch.FloatStorage and kin
  kTensorType,         // torch.FloatTensor and kin (only where allowed, see DecodeOptions)
};

struct Global {
  GlobalKind kind;
  DType dtype = DType::kFloat32;  // for storage and tensor types
};

// The dotted Python name of an accepted global.
std::string GlobalName(const Global& global);

class Decoder;
class Document;
class Value;
common::Status DictSet(Document& doc, Value& dict, Value* key, Value* value);

// One decoded value. Values live in a Document and refer to each other by pointer, so shared and
// even cyclic structures (which pickles can express) cost nothing to tear down.
class Value {
 public:
  enum class Kind : uint8_t {
    kNone,
    kBool,
    kInt,
    kBigInt,  // an integer wider than 64 bits: text() holds its little-endian two's complement
    kFloat,
    kString,
    kBytes,
    kTuple,
    kList,
    kSet,
    kDict,
    kOrderedDict,
    kTensor,
    kStorage,
    kGlobal,
  };
  using Items = std::vector<Value*>;
  using Entries = std::vector<std::pair<Value*, Value*>>;

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  bool is_dict() const { return kind_ == Kind::kDict || kind_ == Kind::kOrderedDict; }
  bool is_sequence() const { return kind_ == Kind::kTuple || kind_ == Kind::kList; }

  bool boolean() const { return std::get<bool>(data_); }
  int64_t integer() const { return std::get<int64_t>(data_); }
  double real() const { return std::get<double>(data_); }
  // Strings (UTF-8 as stored), bytes and wide integers.
  const std::string& text() const { return std::get<std::string>(data_); }
  // Tuples, lists and sets.
  const Items& items() const { return std::get<Items>(data_); }
  // Dictionaries, in insertion order (a repeated key keeps its first place and its last value).
  const Entries& entries() const { return std::get<std::unique_ptr<DictData>>(data_)->entries; }
  Tensor& tensor() const { return *std::get<Tensor*>(data_); }
  Storage& storage() const { return *std::get<Storage*>(data_); }
  const Global& global() const { return std::get<Global>(data_); }

  // A short type name for messages ("str", "tuple", "tensor", ...).
  std::string_view TypeName() const;

 private:
  friend class Document;
  friend class Decoder;
  friend common::Status DictSet(Document& doc, Value& dict, Value* key, Value* value);
  struct DictData {
    Entries entries;
    std::unordered_map<uint64_t, size_t> index;  // key identity (Document::KeyId) -> position
  };
  using Data = std::variant<std::monostate, bool, int64_t, double, std::string, Items,
                            std::unique_ptr<DictData>, Tensor*, Storage*, Global>;

  Value(Kind kind, Data data) : kind_(kind), data_(std::move(data)) {}

  Kind kind_;
  Data data_;
};

// The owner of decoded values, storages and tensors. Several pickles may be decoded into one
// document (the old layouts spread one checkpoint over several). It keeps an estimate of what it
// has built, which decoding charges against its budget.
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  Value* NewNone();
  Value* NewBool(bool v);
  Value* NewInt(int64_t v);
  Value* NewBigInt(std::string le_bytes);
  Value* NewFloat(double v);
  Value* NewString(std::string v);
  Value* NewBytes(std::string v);
  Value* NewSequence(Value::Kind kind, Value::Items items);  // tuple, list or set
  Value* NewDict(bool ordered);
  Value* NewGlobal(Global g);
  Value* NewStorageValue(Storage* storage);
  Value* NewTensorValue(Tensor* tensor);

  Storage* NewStorage(std::string key, DType dtype, int64_t declared_count);
  Tensor* NewTensor();

  // Every storage and tensor made so far, in order of creation.
  std::deque<Storage>& storages() { return storages_; }
  const std::deque<Storage>& storages() const { return storages_; }
  const std::deque<Tensor>& tensors() const { return tensors_; }

  size_t value_count() const { return values_.size(); }
  // Every value made so far, in order of creation.
  const std::deque<Value>& values() const { return values_; }

  // The bytes built so far, estimated: each value, item, dictionary entry (one that replaces
  // another too), text, storage, tensor size and stride, and dictionary key identity. It only
  // grows.
  uint64_t built_bytes() const { return built_; }
  // Charges `budget` with what was built since the last charge.
  common::Status ChargeTo(Budget& budget);

  // The identity of a value as a dictionary key: equal for keys that Python deems equal (for the
  // kinds that state dictionaries use); unhashable kinds (lists, dicts, sets) are an error. Each
  // value is examined once and a tuple is known by its items' identities, so keys made of tuples
  // that share their parts cost no more than the values that make them up.
  common::Result<uint64_t> KeyId(const Value& v);

 private:
  Value* Add(Value::Kind kind, Value::Data data);
  common::Result<uint64_t> KeyId(const Value& v, int depth);
  friend class Decoder;
  friend common::Status DictSet(Document& doc, Value& dict, Value* key, Value* value);
  void Count(uint64_t bytes) { built_ += bytes; }

  uint64_t built_ = 0;
  uint64_t charged_ = 0;
  std::deque<Value> values_;
  struct KeyInfo {
    uint64_t id;
    int depth;  // tuple nesting
  };
  std::unordered_map<const Value*, KeyInfo> key_ids_;
  // The canonical form of each key identity: an atom's own text, or a tuple's item identities.
  std::unordered_map<std::string, uint64_t> key_forms_;
  std::deque<Storage> storages_;
  std::deque<Tensor> tensors_;
};

// Sets (or replaces) an entry of a dictionary value of `doc`; unhashable keys (lists, dicts, sets)
// are an error, as in Python.
common::Status DictSet(Document& doc, Value& dict, Value* key, Value* value);

inline constexpr size_t kMaxTensorDims = 64;

struct DecodeOptions {
  // Resolves a persistent id (the value the pickle gives) to the object it stands for. Without it,
  // a persistent id is an error.
  std::function<common::Result<Value*>(Document& doc, const Value& pid)> persistent_load;
  // Accept torch.FloatTensor and kin as globals (the tensor records of the tar layout).
  bool allow_tensor_types = false;
  // The most values one decode may make; a hostile pickle cannot blow up memory past it.
  size_t max_values = size_t{1} << 22;
  // What the decoding may build and hold (the document's estimate of the values, items and
  // entries it makes, and the decoder's memo and stack), shared with whatever else charges it;
  // without one, a budget of kDefaultDecodeBudget of its own. A structure rebuilt from a shared
  // one (a tuple given to torch.Size) shares its items; a copy (an OrderedDict made from a list of
  // pairs) counts every item it copies, each time.
  Budget* budget = nullptr;
};

inline constexpr uint64_t kDefaultDecodeBudget = uint64_t{1} << 30;

// Decodes one pickle from the stream, up to and including its STOP opcode (nothing after it is
// read), into `doc`; returns the top value. A tensor has at most kMaxTensorDims sizes.
common::Result<Value*> DecodePickle(Stream& in, Document& doc, const DecodeOptions& options);

}  // namespace draventa::converter::pytorch
