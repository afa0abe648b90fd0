/*
 * Decodes a Python pickle stream into a Document, building only the value kinds a PyTorch
 * checkpoint needs. DecodePickle runs a Decoder, which reads one opcode at a time. Step pushes and
 * pops Value pointers on a stack split by marks and keeps a memo of shared values. REDUCE, INST
 * and OBJ send calls to Call, which knows only an allow-list of globals: OrderedDict, tensor and
 * parameter rebuilding, torch.Size, and the storage and tensor type names in kDTypes. Document
 * allocates every value and keeps a running byte estimate in built_, and the Decoder charges that
 * estimate to a Budget after each opcode. Dictionary keys are reduced to integer ids by KeyId so
 * that keys Python treats as equal collide, and CheckTensorBounds checks that a rebuilt tensor
 * fits its storage.
 */
#include "draventa/pkg/converter/pytorch/pickle.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/strings.h"

namespace draventa::converter::pytorch {

namespace {

using common::Error;
using common::Result;
using common::Sprintf;
using common::Status;

// One row per dtype: its element size in bytes, its printed name, and the class names after
// "torch." that ResolveGlobal accepts and GlobalName prints.
struct DTypeInfo {
  DType dtype;
  size_t size;
  const char* name;
  const char* storage;  // torch.<storage>
  const char* tensor;   // torch.<tensor>
};

// Info returns the first row whose dtype matches, and ResolveGlobal scans every row.
constexpr std::array<DTypeInfo, 12> kDTypes = {{
    {DType::kFloat64, 8, "float64", "DoubleStorage", "DoubleTensor"},
    {DType::kFloat32, 4, "float32", "FloatStorage", "FloatTensor"},
    {DType::kFloat16, 2, "float16", "HalfStorage", "HalfTensor"},
    {DType::kBFloat16, 2, "bfloat16", "BFloat16Storage", "BFloat16Tensor"},
    {DType::kInt64, 8, "int64", "LongStorage", "LongTensor"},
    {DType::kInt32, 4, "int32", "IntStorage", "IntTensor"},
    {DType::kInt16, 2, "int16", "ShortStorage", "ShortTensor"},
    {DType::kInt8, 1, "int8", "CharStorage", "CharTensor"},
    {DType::kUInt8, 1, "uint8", "ByteStorage", "ByteTensor"},
    {DType::kBool, 1, "bool", "BoolStorage", "BoolTensor"},
    {DType::kComplex64, 8, "complex64", "ComplexFloatStorage", "ComplexFloatTensor"},
    {DType::kComplex128, 16, "complex128", "ComplexDoubleStorage", "ComplexDoubleTensor"},
}};

// Linear scan of the twelve rows; a dtype not listed falls back to the float64 row.
const DTypeInfo& Info(DType dtype) {
  for (const auto& info : kDTypes) {
    if (info.dtype == dtype) return info;
  }
  return kDTypes[0];  // unreachable: every enumerator is listed
}

// Overflow-checked arithmetic on element counts.
bool MulOverflow(int64_t a, int64_t b, int64_t* out) { return __builtin_mul_overflow(a, b, out); }
bool AddOverflow(int64_t a, int64_t b, int64_t* out) { return __builtin_add_overflow(a, b, out); }

}  // namespace

// Bytes per element, taken from the table; for example complex64 gives 8 and bool gives 1.
size_t ElementSize(DType dtype) { return Info(dtype).size; }
std::string_view DTypeName(DType dtype) { return Info(dtype).name; }

// Product of the sizes: an empty shape gives 1 and any zero size gives 0. On overflow it saturates
// at the int64 maximum instead of wrapping, so callers see a count no storage can hold.
int64_t Tensor::numel() const {
  int64_t n = 1;
  for (int64_t s : sizes) {
    if (MulOverflow(n, s, &n)) return std::numeric_limits<int64_t>::max();
  }
  return n;
}

// Computes the highest element index the tensor can reach, offset + sum of (size_i - 1) *
// stride_i, and requires it to be below the storage's element count. For example, sizes {2,3},
// strides {3,1} and offset 4 give 4 + 3 + 2 = 9, so the storage needs at least 10 elements.
Status CheckTensorBounds(const Tensor& t) {
  if (t.storage == nullptr || !t.storage->loaded()) return Error("tensor without loaded storage");
  const std::string& key = t.storage->key();
  if (t.strides.size() != t.sizes.size()) {
    return Error(Sprintf("tensor on storage %s has %zu sizes but %zu strides", common::Quote(key).c_str(),
                         t.sizes.size(), t.strides.size()));
  }
  if (t.offset < 0) {
    return Error(Sprintf("tensor on storage %s has negative offset %lld", common::Quote(key).c_str(),
                         static_cast<long long>(t.offset)));
  }
  // Starts at the offset and grows once per dimension in the second loop.
  int64_t last = t.offset;  // highest element index addressed
  bool empty = false;
  // Every dimension is checked for negatives before the empty test, so a negative size is rejected
  // even when another size is zero.
  for (size_t i = 0; i < t.sizes.size(); ++i) {
    if (t.sizes[i] < 0 || t.strides[i] < 0) {
      return Error(Sprintf("tensor on storage %s has a negative size or stride",
                           common::Quote(key).c_str()));
    }
    if (t.sizes[i] == 0) empty = true;
  }
  // A tensor with a zero size addresses no element, so its offset and strides are not checked
  // against the storage.
  if (empty) return common::OkStatus();
  for (size_t i = 0; i < t.sizes.size(); ++i) {
    int64_t step;
    // Each partial product and sum is overflow-checked, so an overflowing shape is reported
    // instead of wrapping into a small index that would pass.
    if (MulOverflow(t.sizes[i] - 1, t.strides[i], &step) || AddOverflow(last, step, &last)) {
      return Error(Sprintf("tensor on storage %s addresses elements beyond any storage",
                           common::Quote(key).c_str()));
    }
  }
  int64_t have = t.storage->size();
  // last is an index, so it must be strictly less than the count; the message reports last + 1 as
  // the number of elements needed.
  if (last >= have) {
    return Error(Sprintf("storage %s too short: tensor needs %lld elements, storage has %lld",
                         common::Quote(key).c_str(), static_cast<long long>(last) + 1,
                         static_cast<long long>(have)));
  }
  return common::OkStatus();
}

// Dotted Python name of an allowed global, used in error messages; the storage and tensor names
// are rebuilt from the dtype table.
std::string GlobalName(const Global& g) {
  switch (g.kind) {
    case GlobalKind::kOrderedDict: return "collections.OrderedDict";
    case GlobalKind::kRebuildTensorV2: return "torch._utils._rebuild_tensor_v2";
    case GlobalKind::kRebuildParameter: return "torch._utils._rebuild_parameter";
    case GlobalKind::kTorchSize: return "torch.Size";
    case GlobalKind::kStorageType: return std::string("torch.") + Info(g.dtype).storage;
    case GlobalKind::kTensorType: return std::string("torch.") + Info(g.dtype).tensor;
  }
  return "?";
}

// Python-style type name for error messages; a big integer reports as "int" like a small one.
std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::kNone: return "None";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kBigInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kString: return "str";
    case Kind::kBytes: return "bytes";
    case Kind::kTuple: return "tuple";
    case Kind::kList: return "list";
    case Kind::kSet: return "set";
    case Kind::kDict: return "dict";
    case Kind::kOrderedDict: return "OrderedDict";
    case Kind::kTensor: return "tensor";
    case Kind::kStorage: return "storage";
    case Kind::kGlobal: return "global";
  }
  return "?";
}

// ---- Document ----

namespace {

// What the estimate of a document counts beyond the objects themselves: a dictionary entry also
// holds its place in the index (a hash node and its bucket), a key identity two map nodes, a memo
// entry one hash node.
constexpr uint64_t kEntryBytes = sizeof(Value::Entries::value_type) + 48;
constexpr uint64_t kKeyIdBytes = 128;
constexpr uint64_t kMemoEntryBytes = 48;

}  // namespace

// Grows built_ before storing the value. The estimate is the Value itself plus the text bytes, one
// pointer per item, or the separate DictData block, depending on which alternative the data holds.
Value* Document::Add(Value::Kind kind, Value::Data data) {
  built_ += sizeof(Value);
  if (const auto* text = std::get_if<std::string>(&data)) built_ += text->size();
  if (const auto* items = std::get_if<Value::Items>(&data)) built_ += items->size() * sizeof(Value*);
  if (std::holds_alternative<std::unique_ptr<Value::DictData>>(data)) built_ += sizeof(Value::DictData);
  values_.push_back(Value(kind, std::move(data)));
  // Callers keep this address in the stack, the memo, containers and key_ids_.
  return &values_.back();
}

// Charges only what was built since the last successful charge. If Charge fails, charged_ stays
// put, so the same bytes are requested again on the next call.
Status Document::ChargeTo(Budget& budget) {
  RETURN_IF_ERROR(budget.Charge(built_ - charged_));
  charged_ = built_;
  return common::OkStatus();
}

Value* Document::NewNone() { return Add(Value::Kind::kNone, std::monostate{}); }
Value* Document::NewBool(bool v) { return Add(Value::Kind::kBool, v); }
Value* Document::NewInt(int64_t v) { return Add(Value::Kind::kInt, v); }
// Holds the raw bytes LONG1 or LONG4 read when they are too many to fit in an int64.
Value* Document::NewBigInt(std::string le) { return Add(Value::Kind::kBigInt, std::move(le)); }
Value* Document::NewFloat(double v) { return Add(Value::Kind::kFloat, v); }
Value* Document::NewString(std::string v) { return Add(Value::Kind::kString, std::move(v)); }
Value* Document::NewBytes(std::string v) { return Add(Value::Kind::kBytes, std::move(v)); }
Value* Document::NewSequence(Value::Kind kind, Value::Items items) {
  return Add(kind, std::move(items));
}
// Both kinds own a fresh DictData: an entries vector in insertion order plus an index from key id
// to position.
Value* Document::NewDict(bool ordered) {
  return Add(ordered ? Value::Kind::kOrderedDict : Value::Kind::kDict,
             std::make_unique<Value::DictData>());
}
Value* Document::NewGlobal(Global g) { return Add(Value::Kind::kGlobal, g); }
Value* Document::NewStorageValue(Storage* s) { return Add(Value::Kind::kStorage, s); }
Value* Document::NewTensorValue(Tensor* t) { return Add(Value::Kind::kTensor, t); }

// The estimate counts the Storage object and its key text; declared_count is passed through
// unchanged.
Storage* Document::NewStorage(std::string key, DType dtype, int64_t declared_count) {
  built_ += sizeof(Storage) + key.size();
  storages_.emplace_back(std::move(key), dtype, declared_count);
  return &storages_.back();
}

// Only the Tensor object is counted here; RebuildTensor counts the size and stride vectors
// separately through Count.
Tensor* Document::NewTensor() {
  built_ += sizeof(Tensor);
  tensors_.emplace_back();
  return &tensors_.back();
}

// ---- dictionary keys ----

namespace {

// Upper bound on tuple nesting inside a dictionary key. It limits how deep KeyId can recurse.
constexpr int kMaxKeyDepth = 64;

}  // namespace

// Entry point for DictSet: the key sits at nesting depth 0.
common::Result<uint64_t> Document::KeyId(const Value& v) {
  ASSIGN_OR_RETURN(uint64_t id, KeyId(v, 0));
  return id;
}

// Reduces a key to an integer id shared by every key Python would treat as equal. It builds a
// canonical text form and interns it in key_forms_; the id is the number of distinct forms seen
// before it. The result is cached per Value address in key_ids_ together with the key's own
// nesting.
common::Result<uint64_t> Document::KeyId(const Value& v, int depth) {
  if (auto it = key_ids_.find(&v); it != key_ids_.end()) {
    // A cached key still adds its stored nesting to the current depth. A deep tuple first seen at
    // the top level is therefore still refused when reused inside another deep tuple.
    if (depth + it->second.depth > kMaxKeyDepth) {
      return Error("pickle: dictionary key nested too deeply");
    }
    return it->second.id;
  }
  if (depth > kMaxKeyDepth) return Error("pickle: dictionary key nested too deeply");
  std::string form;
  int nesting = 0;
  switch (v.kind()) {
    case Value::Kind::kNone: form = "n"; break;
    // Bools use the integer form, so True, 1 and 1.0 all give "i1" and land on the same dictionary
    // entry.
    case Value::Kind::kBool: form = v.boolean() ? "i1" : "i0"; break;
    case Value::Kind::kInt: form = 'i' + std::to_string(v.integer()); break;
    case Value::Kind::kFloat: {
      // A float with an integral value equals that integer.
      const double d = v.real();
      // An integral double below 9e18 in magnitude converts safely to int64, so 3.0 gives "i3"
      // like the int 3. A value such as 2.5 takes the exact hexadecimal float form instead.
      if (std::trunc(d) == d && std::fabs(d) < 9e18) {
        form = 'i' + std::to_string(static_cast<int64_t>(d));
      } else {
        form = 'f' + Sprintf("%a", d);
      }
      break;
    }
    case Value::Kind::kBigInt:
    case Value::Kind::kString:
    case Value::Kind::kBytes:
      // The prefix letter keeps a str, a bytes and a big integer with the same bytes apart.
      form = v.kind() == Value::Kind::kString ? 's' : v.kind() == Value::Kind::kBytes ? 'b' : 'I';
      form += v.text();
      break;
    case Value::Kind::kTuple: {
      // The form is "(" followed by the 8 raw bytes of each element's id. Because ids are
      // interned, two different tuples with equal elements get equal forms.
      form.reserve(1 + 8 * v.items().size());
      form = '(';
      for (const Value* item : v.items()) {
        ASSIGN_OR_RETURN(uint64_t id, KeyId(*item, depth + 1));
        form.append(reinterpret_cast<const char*>(&id), sizeof id);
        // at() cannot miss: the recursive call has just found or inserted the item. The tuple's
        // nesting is one more than its deepest element.
        nesting = std::max(nesting, key_ids_.at(item).depth + 1);
      }
      break;
    }
    case Value::Kind::kTensor:
    case Value::Kind::kStorage:
    case Value::Kind::kGlobal:
      // Hashed by identity.
      form = 'o' + Sprintf("%p", static_cast<const void*>(&v));
      break;
    // Lists, sets and dictionaries are refused as keys, as Python refuses unhashable keys.
    default:
      return Error(Sprintf("pickle: unhashable dictionary key of type %s",
                           std::string(v.TypeName()).c_str()));
  }
  built_ += kKeyIdBytes + form.size();
  // A form seen before keeps its first id. A new form gets the map's size before insertion: the
  // first form is 0, the next 1, and so on.
  const uint64_t id = key_forms_.try_emplace(std::move(form), key_forms_.size()).first->second;
  key_ids_.emplace(&v, KeyInfo{id, nesting});
  return id;
}

// Python dict semantics in insertion order. A new key id appends a (key, value) pair. A repeated
// id replaces only the value at the first position and keeps the first key Value. kEntryBytes is
// counted in both cases.
Status DictSet(Document& doc, Value& dict, Value* key, Value* value) {
  auto& data = *std::get<std::unique_ptr<Value::DictData>>(dict.data_);
  ASSIGN_OR_RETURN(uint64_t id, doc.KeyId(*key));
  doc.built_ += kEntryBytes;
  auto [it, inserted] = data.index.try_emplace(id, data.entries.size());
  if (inserted) {
    data.entries.emplace_back(key, value);
  } else {
    data.entries[it->second].second = value;
  }
  return common::OkStatus();
}

// ---- the decoder ----

namespace {

// Opcodes.
enum : uint8_t {
  // Opcode bytes of the pickle format. The printable ones are protocol 0 and 1; the opcodes from
  // 0x80 up come from protocols 2 to 5.
  MARK = '(',
  STOP = '.',
  POP = '0',
  POP_MARK = '1',
  DUP = '2',
  FLOAT = 'F',
  INT = 'I',
  BININT = 'J',
  BININT1 = 'K',
  LONG = 'L',
  BININT2 = 'M',
  NONE = 'N',
  PERSID = 'P',
  BINPERSID = 'Q',
  REDUCE = 'R',
  STRING = 'S',
  BINSTRING = 'T',
  SHORT_BINSTRING = 'U',
  UNICODE = 'V',
  BINUNICODE = 'X',
  APPEND = 'a',
  BUILD = 'b',
  GLOBAL = 'c',
  DICT = 'd',
  EMPTY_DICT = '}',
  APPENDS = 'e',
  GET = 'g',
  BINGET = 'h',
  INST = 'i',
  LONG_BINGET = 'j',
  LIST = 'l',
  EMPTY_LIST = ']',
  OBJ = 'o',
  PUT = 'p',
  BINPUT = 'q',
  LONG_BINPUT = 'r',
  SETITEM = 's',
  TUPLE = 't',
  EMPTY_TUPLE = ')',
  SETITEMS = 'u',
  BINFLOAT = 'G',
  PROTO = 0x80,
  NEWOBJ = 0x81,
  EXT1 = 0x82,
  EXT2 = 0x83,
  EXT4 = 0x84,
  TUPLE1 = 0x85,
  TUPLE2 = 0x86,
  TUPLE3 = 0x87,
  NEWTRUE = 0x88,
  NEWFALSE = 0x89,
  LONG1 = 0x8a,
  LONG4 = 0x8b,
  BINBYTES = 'B',
  SHORT_BINBYTES = 'C',
  SHORT_BINUNICODE = 0x8c,
  BINUNICODE8 = 0x8d,
  BINBYTES8 = 0x8e,
  EMPTY_SET = 0x8f,
  ADDITEMS = 0x90,
  FROZENSET = 0x91,
  NEWOBJ_EX = 0x92,
  STACK_GLOBAL = 0x93,
  MEMOIZE = 0x94,
  FRAME = 0x95,
  BYTEARRAY8 = 0x96,
  NEXT_BUFFER = 0x97,
  READONLY_BUFFER = 0x98,
};

// Longest text argument, in bytes, that ReadLine accepts for a line-based opcode.
constexpr size_t kMaxLine = 1 << 20;

// Every decoder error starts with "pickle: ", the same prefix Wrap adds to stream errors.
Error Fail(const std::string& message) { return Error("pickle: " + message); }

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, uint32_t cp) {
  // One to four bytes depending on the range; for example U+00E9 becomes C3 A9 and U+20AC becomes
  // E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for any character that is not a hex digit, upper or lower case.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `n` hex digits at s[i..].
bool ParseHex(std::string_view s, size_t i, size_t n, uint32_t* out) {
  // Fails when fewer than n characters remain. Eight digits at most fit in the 32-bit result.
  if (i + n > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    int d = HexDigit(s[i + k]);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// The argument of the protocol-0 UNICODE opcode: raw-unicode-escape (\uXXXX, \UXXXXXXXX; every
// other byte is a Latin-1 character).
Result<std::string> DecodeRawUnicodeEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Only a backslash followed by u or U starts an escape. Any other backslash is kept as a plain
    // character.
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
      size_t n = s[i + 1] == 'u' ? 4 : 8;
      uint32_t cp;
      if (!ParseHex(s, i + 2, n, &cp) || cp > 0x10FFFF) return Fail("bad escape in UNICODE argument");
      AppendUtf8(out, cp);
      // Skips the letter and the digits; the loop's own ++i then skips the backslash.
      i += 1 + n;
    } else {
      // Each byte is taken as a Latin-1 code point, so a byte at 0x80 or above becomes two UTF-8
      // bytes.
      AppendUtf8(out, c);
    }
  }
  return out;
}

// The argument of the protocol-0 STRING opcode: a quoted Python 2 string literal.
Result<std::string> DecodeStringLiteral(std::string_view s) {
  // Both ends must carry the same quote character: 'abc' and "abc" are accepted, while 'abc" is
  // not.
  if (s.size() < 2 || (s.front() != '\'' && s.front() != '"') || s.back() != s.front()) {
    return Fail("STRING argument is not quoted");
  }
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // A lone trailing backslash has no character to escape.
    if (++i >= s.size()) return Fail("bad escape in STRING argument");
    switch (s[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      // \x needs exactly two hex digits, and the value is stored as one raw byte.
      case 'x': {
        uint32_t v;
        if (!ParseHex(s, i + 1, 2, &v)) return Fail("bad escape in STRING argument");
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      default:
        // Up to three octal digits, kept to one byte; for example \101 gives 'A'. i moves by k - 1
        // because the loop adds the last step.
        if (s[i] >= '0' && s[i] <= '7') {
          uint32_t v = 0;
          size_t k = 0;
          while (k < 3 && i + k < s.size() && s[i + k] >= '0' && s[i + k] <= '7') {
            v = v * 8 + static_cast<uint32_t>(s[i + k] - '0');
            ++k;
          }
          out += static_cast<char>(v & 0xFF);
          i += k - 1;
        } else {
          // An unknown escape keeps both the backslash and the character.
          out += '\\';
          out += s[i];
        }
    }
  }
  return out;
}

// Accepts protocol-0 integer text: a trailing Python 2 'L', carriage returns and spaces are
// dropped, along with a leading '+'. For example "123L\r" gives 123. Empty text, leftover
// characters and values outside int64 all fail.
Result<int64_t> ParseDecimal(std::string_view s) {
  while (!s.empty() && (s.back() == 'L' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) {
    return Fail("integer " + common::Quote(s) + " is not a 64-bit decimal");
  }
  return v;
}

}  // namespace

// Pickle virtual machine over one Stream. stack_ holds Value pointers owned by the Document, and
// marks_ records the stack heights at which MARK opcodes were seen. memo_ maps memo indices to
// values that later GET opcodes push again.
class Decoder {
 public:
  // value_limit_ counts from the values the document already holds, so each decode may add
  // max_values more. When the options give no budget, a budget private to this decoder is used.
  Decoder(Stream& in, Document& doc, const DecodeOptions& options)
      : in_(in),
        doc_(doc),
        options_(options),
        value_limit_(doc.value_count() + options.max_values),
        own_budget_(kDefaultDecodeBudget),
        budget_(options.budget != nullptr ? *options.budget : own_budget_) {}

  Result<Value*> Run();

 private:
  Status Step(uint8_t op, bool* stop);

  Status Push(Value* v) {
    // The document's value count already includes the value just built, so the step that goes over
    // the limit is refused.
    if (doc_.value_count() > value_limit_ || stack_.size() > options_.max_values) {
      return Fail("too many objects");
    }
    stack_.push_back(v);
    return common::OkStatus();
  }
  Result<Value*> Pop() {
    // Pop and Top never reach below the last mark, so an opcode cannot consume items that belong
    // to an open MARK.
    if (stack_.size() <= Floor()) return Fail("stack underflow");
    Value* v = stack_.back();
    stack_.pop_back();
    return v;
  }
  Result<Value*> Top() {
    if (stack_.size() <= Floor()) return Fail("stack underflow");
    return stack_.back();
  }
  // Stack height at the last open mark, or 0 when no mark is open.
  size_t Floor() const { return marks_.empty() ? 0 : marks_.back(); }
  // Pops everything above the last mark, and the mark.
  Result<Value::Items> PopMark() {
    if (marks_.empty()) return Fail("MARK missing");
    size_t at = marks_.back();
    marks_.pop_back();
    // Items come back in stack order, bottom first, which is the order the pickle pushed them.
    Value::Items items(stack_.begin() + static_cast<ptrdiff_t>(at), stack_.end());
    stack_.resize(at);
    return items;
  }

  // Charges the budget with what the document built since the last charge and with the growth of
  // the decoder's own memo and stack (at their peak).
  Status Account() {
    // Counts two pointers per stack and mark slot to allow for vector growth, plus one hash node
    // per memo entry. Only growth past the previous peak is charged, so a shrinking stack is never
    // refunded.
    const uint64_t own = (stack_.size() + marks_.size()) * 2 * sizeof(Value*) +
                         memo_.size() * kMemoEntryBytes;
    if (own > own_charged_) {
      RETURN_IF_ERROR(Wrap(budget_.Charge(own - own_charged_)));
      own_charged_ = own;
    }
    return Wrap(doc_.ChargeTo(budget_));
  }
  // Refuses a step that would build `bytes` more than the budget leaves, before it builds them.
  Status Reserve(uint64_t bytes) {
    // Settles the outstanding charges first so that Check sees the true remaining budget. The
    // reserved bytes themselves are charged later, by Account, once they have been built.
    RETURN_IF_ERROR(Account());
    return Wrap(budget_.Check(bytes));
  }

  Status Memoize(uint64_t index, Value* v) {
    // The size check runs before insertion. Writing an index that already exists replaces its
    // value.
    if (memo_.size() > value_limit_) return Fail("too many memo entries");
    memo_[index] = v;
    return common::OkStatus();
  }
  Status Recall(uint64_t index) {
    auto it = memo_.find(index);
    if (it == memo_.end()) return Fail(Sprintf("memo entry %llu missing", (unsigned long long)index));
    // Pushes the stored pointer itself, so every GET of an index shares one Value.
    return Push(it->second);
  }

  Result<Value*> ResolveGlobal(std::string_view module, std::string_view name);
  Result<Value*> Call(Value* callable, const Value::Items& args);
  Result<Value*> RebuildTensor(const Value::Items& args);
  Status AddPairs(Value* dict, const Value::Items& items);

  // Reads n bytes (at most 8), the first byte being the least significant; bytes 01 02 give
  // 0x0201.
  Result<uint64_t> ReadLE(size_t n) {
    unsigned char b[8];
    RETURN_IF_ERROR(Wrap(in_.ReadExact(b, n)));
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | b[i];
    return v;
  }
  Status Wrap(Status s) {
    if (s.ok()) return s;
    // Adds the prefix to the message and keeps the original error attached.
    return Error("pickle: " + s.error().message(), s.error());
  }
  Status ReadLine(std::string& out) { return Wrap(in_.ReadLine(out, kMaxLine)); }
  Status ReadBytes(uint64_t n, std::string& out) {
    // Lengths above half of size_t's range are refused before the narrowing cast.
    if (n > std::numeric_limits<size_t>::max() / 2) return Fail("object too large");
    return Wrap(in_.ReadString(static_cast<size_t>(n), out));
  }

  Stream& in_;
  Document& doc_;
  const DecodeOptions& options_;
  size_t value_limit_;
  Budget own_budget_;
  Budget& budget_;
  uint64_t own_charged_ = 0;
  std::vector<Value*> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, Value*> memo_;
};

// Each opcode is followed by Account, so the budget is enforced step by step rather than at the
// end. At STOP only the top of the stack is returned; anything below it, and any open mark, is
// ignored. A failed read before STOP is an error.
Result<Value*> Decoder::Run() {
  while (true) {
    uint8_t op;
    Status s = in_.ReadU8(op);
    if (!s.ok()) return Error("pickle: " + s.error().message(), s.error());
    bool stop = false;
    RETURN_IF_ERROR(Step(op, &stop));
    RETURN_IF_ERROR(Account());
    if (stop) {
      if (stack_.empty()) return Fail("empty stack at STOP");
      return stack_.back();
    }
  }
}

// Allow-list of the globals a checkpoint may name. Any other module and name fails. Each
// resolution creates a new Global value.
Result<Value*> Decoder::ResolveGlobal(std::string_view module, std::string_view name) {
  Global g{};
  bool found = false;
  if (module == "collections" && name == "OrderedDict") {
    g.kind = GlobalKind::kOrderedDict;
    found = true;
  } else if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
    g.kind = GlobalKind::kRebuildTensorV2;
    found = true;
  } else if (module == "torch._utils" && name == "_rebuild_parameter") {
    g.kind = GlobalKind::kRebuildParameter;
    found = true;
  } else if (module == "torch" && name == "Size") {
    g.kind = GlobalKind::kTorchSize;
    found = true;
  } else if (module == "torch") {
    // The whole table is scanned without breaking. Tensor type names match only when the options
    // set allow_tensor_types.
    for (const auto& info : kDTypes) {
      if (name == info.storage) {
        g = Global{GlobalKind::kStorageType, info.dtype};
        found = true;
      } else if (options_.allow_tensor_types && name == info.tensor) {
        g = Global{GlobalKind::kTensorType, info.dtype};
        found = true;
      }
    }
  }
  if (!found) {
    return Fail("global " + std::string(module) + "." + std::string(name) + " is not allowed");
  }
  return doc_.NewGlobal(g);
}

namespace {

// Only a plain int passes: bools and big integers are refused.
Result<int64_t> AsIndex(const Value* v, const char* what) {
  if (!v->is(Value::Kind::kInt)) {
    return Fail(Sprintf("%s must be an int, not %s", what, std::string(v->TypeName()).c_str()));
  }
  return v->integer();
}

// Converts any value for which is_sequence holds into non-negative ints. The number of dimensions
// is checked against kMaxTensorDims before anything is allocated.
Result<std::vector<int64_t>> AsShape(const Value* v, const char* what) {
  if (!v->is_sequence()) {
    return Fail(Sprintf("%s must be a tuple, not %s", what, std::string(v->TypeName()).c_str()));
  }
  if (v->items().size() > kMaxTensorDims) {
    return Fail(Sprintf("%s has %zu dimensions, more than %zu", what, v->items().size(),
                        kMaxTensorDims));
  }
  std::vector<int64_t> out;
  out.reserve(v->items().size());
  for (const Value* item : v->items()) {
    ASSIGN_OR_RETURN(int64_t n, AsIndex(item, what));
    if (n < 0) return Fail(Sprintf("negative value in %s", what));
    out.push_back(n);
  }
  return out;
}

}  // namespace

// Expects (storage, offset, size, stride) with optional trailing arguments; only requires_grad
// among them is read. The tensor is created first and filled field by field as each argument
// passes its check.
Result<Value*> Decoder::RebuildTensor(const Value::Items& args) {
  // (storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
  if (args.size() < 4 || args.size() > 7) {
    return Fail(Sprintf("_rebuild_tensor_v2 takes 6 arguments, got %zu", args.size()));
  }
  if (!args[0]->is(Value::Kind::kStorage)) {
    return Fail(Sprintf("_rebuild_tensor_v2 wants a storage, not %s",
                        std::string(args[0]->TypeName()).c_str()));
  }
  Tensor* t = doc_.NewTensor();
  // The tensor refers to the Storage held by the first argument rather than copying it.
  t->storage = &args[0]->storage();
  ASSIGN_OR_RETURN(t->offset, AsIndex(args[1], "storage offset"));
  if (t->offset < 0) return Fail("negative storage offset");
  ASSIGN_OR_RETURN(t->sizes, AsShape(args[2], "tensor size"));
  ASSIGN_OR_RETURN(t->strides, AsShape(args[3], "tensor stride"));
  doc_.Count((t->sizes.size() + t->strides.size()) * sizeof(int64_t));
  if (args.size() > 4) {
    if (!args[4]->is(Value::Kind::kBool)) return Fail("requires_grad must be a bool");
    t->requires_grad = args[4]->boolean();
  }
  return doc_.NewTensorValue(t);
}

// The whole copy is reserved before any entry is added, so a pair list reused many times is
// refused as soon as its copies no longer fit.
Status Decoder::AddPairs(Value* dict, const Value::Items& pairs) {
  // The pairs may come from a list that many calls share: each call pays for what it copies.
  RETURN_IF_ERROR(Reserve(pairs.size() * kEntryBytes));
  for (Value* pair : pairs) {
    // Each pair must be a sequence of exactly two items; the first becomes the key and the second
    // the value.
    if (!pair->is_sequence() || pair->items().size() != 2) {
      return Fail("OrderedDict wants (key, value) pairs");
    }
    RETURN_IF_ERROR(DictSet(doc_, *dict, pair->items()[0], pair->items()[1]));
  }
  return common::OkStatus();
}

// Only Global values can be called. Storage and tensor type globals fall through to the final
// failure.
Result<Value*> Decoder::Call(Value* callable, const Value::Items& args) {
  if (!callable->is(Value::Kind::kGlobal)) {
    return Fail(Sprintf("cannot call an object of type %s", std::string(callable->TypeName()).c_str()));
  }
  const Global& g = callable->global();
  switch (g.kind) {
    case GlobalKind::kOrderedDict: {
      Value* dict = doc_.NewDict(true);
      // OrderedDict() gives an empty dictionary, and OrderedDict(pairs) fills one through
      // AddPairs; any other argument list fails.
      if (args.size() == 1 && args[0]->is_sequence()) {
        RETURN_IF_ERROR(AddPairs(dict, args[0]->items()));
      } else if (!args.empty()) {
        return Fail("unsupported OrderedDict arguments");
      }
      return dict;
    }
    case GlobalKind::kRebuildTensorV2:
      return RebuildTensor(args);
    case GlobalKind::kRebuildParameter: {
      // (data, requires_grad, backward_hooks)
      if (args.empty() || args.size() > 3 || !args[0]->is(Value::Kind::kTensor)) {
        return Fail("_rebuild_parameter wants a tensor");
      }
      if (args.size() > 1 && args[1]->is(Value::Kind::kBool)) {
        args[0]->tensor().requires_grad = args[1]->boolean();
      }
      return args[0];
    }
    case GlobalKind::kTorchSize: {
      if (args.size() != 1 || !args[0]->is_sequence()) return Fail("torch.Size wants one tuple");
      // A tuple never changes, so the size is that tuple itself, however many calls share it;
      // a list is copied, and the copy paid for.
      if (args[0]->is(Value::Kind::kTuple)) return args[0];
      RETURN_IF_ERROR(Reserve(args[0]->items().size() * sizeof(Value*)));
      return doc_.NewSequence(Value::Kind::kTuple, args[0]->items());
    }
    case GlobalKind::kStorageType:
    case GlobalKind::kTensorType:
      break;
  }
  return Fail("cannot call " + GlobalName(g));
}

// Runs one opcode. line is a scratch buffer for text arguments and for bytes read from the stream.
// *stop is set only by STOP.
Status Decoder::Step(uint8_t op, bool* stop) {
  std::string line;
  switch (op) {
    case PROTO: {
      ASSIGN_OR_RETURN(uint64_t v, ReadLE(1));
      // Protocols 0 through 5 are accepted; nothing else depends on the version read.
      if (v > 5) return Fail(Sprintf("unsupported protocol %llu", (unsigned long long)v));
      return common::OkStatus();
    }
    case FRAME: {
      ASSIGN_OR_RETURN(uint64_t v, ReadLE(8));
      (void)v;  // frames only group the opcodes that follow
      return common::OkStatus();
    }
    case STOP: *stop = true; return common::OkStatus();
    case MARK:
      // The number of open marks is bounded by the same max_values limit as the stack.
      if (marks_.size() > options_.max_values) return Fail("too many marks");
      marks_.push_back(stack_.size());
      return common::OkStatus();
    case POP: {
      // Drops the top item when one sits above the floor. With nothing above the last mark, it
      // drops the mark itself instead.
      if (stack_.size() > Floor()) {
        stack_.pop_back();
      } else if (!marks_.empty()) {
        // Popping a mark.
        marks_.pop_back();
      } else {
        return Fail("stack underflow");
      }
      return common::OkStatus();
    }
    case POP_MARK: return PopMark().status();
    case DUP: {
      ASSIGN_OR_RETURN(Value * v, Top());
      return Push(v);
    }

    // Scalars.
    case NONE: return Push(doc_.NewNone());
    case NEWTRUE: return Push(doc_.NewBool(true));
    case NEWFALSE: return Push(doc_.NewBool(false));
    case BININT: {
      ASSIGN_OR_RETURN(uint64_t v, ReadLE(4));
      // BININT is signed 32-bit, so bytes FF FF FF FF give -1. BININT1 and BININT2 are unsigned.
      return Push(doc_.NewInt(static_cast<int32_t>(static_cast<uint32_t>(v))));
    }
    case BININT1: {
      ASSIGN_OR_RETURN(uint64_t v, ReadLE(1));
      return Push(doc_.NewInt(static_cast<int64_t>(v)));
    }
    case BININT2: {
      ASSIGN_OR_RETURN(uint64_t v, ReadLE(2));
      return Push(doc_.NewInt(static_cast<int64_t>(v)));
    }
    case INT: {
      RETURN_IF_ERROR(ReadLine(line));
      // In protocol 0, INT with "00" or "01" encodes False or True.
      if (line == "00") return Push(doc_.NewBool(false));
      if (line == "01") return Push(doc_.NewBool(true));
      ASSIGN_OR_RETURN(int64_t v, ParseDecimal(line));
      return Push(doc_.NewInt(v));
    }
    case LONG: {
      RETURN_IF_ERROR(ReadLine(line));
      ASSIGN_OR_RETURN(int64_t v, ParseDecimal(line));
      return Push(doc_.NewInt(v));
    }
    case LONG1:
    case LONG4: {
      // The argument is a little-endian two's-complement integer of n bytes. Zero bytes mean 0.
      ASSIGN_OR_RETURN(uint64_t n, ReadLE(op == LONG1 ? 1 : 4));
      RETURN_IF_ERROR(ReadBytes(n, line));
      if (n == 0) return Push(doc_.NewInt(0));
      if (n <= 8) {
        uint64_t v = 0;
        for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(line[i]);
        // Sign-extends from the top byte: one byte FF gives -1, and bytes 00 80 give -32768. With
        // exactly 8 bytes the bit pattern is cast as it stands.
        if (n < 8 && (static_cast<unsigned char>(line[n - 1]) & 0x80)) v |= ~uint64_t{0} << (8 * n);
        return Push(doc_.NewInt(static_cast<int64_t>(v)));
      }
      // More than 8 bytes are kept as raw bytes in a BigInt value.
      return Push(doc_.NewBigInt(std::move(line)));
    }
    case FLOAT: {
      RETURN_IF_ERROR(ReadLine(line));
      char* end = nullptr;
      double v = std::strtod(line.c_str(), &end);
      // The whole line must parse as a number; a trailing character makes the argument fail.
      if (line.empty() || end != line.c_str() + line.size()) return Fail("bad FLOAT argument");
      return Push(doc_.NewFloat(v));
    }
    case BINFLOAT: {
      unsigned char b[8];
      RETURN_IF_ERROR(Wrap(in_.ReadExact(b, 8)));
      uint64_t bits = 0;
      // BINFLOAT is a big-endian IEEE 754 double, unlike the little-endian length fields.
      for (int i = 0; i < 8; ++i) bits = (bits << 8) | b[i];  // big-endian
      return Push(doc_.NewFloat(std::bit_cast<double>(bits)));
    }

    // Texts and bytes.
    case STRING: {
      RETURN_IF_ERROR(ReadLine(line));
      ASSIGN_OR_RETURN(std::string s, DecodeStringLiteral(line));
      return Push(doc_.NewString(std::move(s)));
    }
    case UNICODE: {
      RETURN_IF_ERROR(ReadLine(line));
      ASSIGN_OR_RETURN(std::string s, DecodeRawUnicodeEscape(line));
      return Push(doc_.NewString(std::move(s)));
    }
    case SHORT_BINSTRING:
    // The bytes are stored unchanged as a str value; no text decoding happens here.
    case SHORT_BINUNICODE: {
      ASSIGN_OR_RETURN(uint64_t n, ReadLE(1));
      RETURN_IF_ERROR(ReadBytes(n, line));
      return Push(doc_.NewString(std::move(line)));
    }
    case BINSTRING:
    case BINUNICODE: {
      ASSIGN_OR_RETURN(uint64_t n, ReadLE(4));
      // The BINSTRING length is signed in the format, so a set top bit means a negative length.
      if (op == BINSTRING && (n & 0x80000000u)) return Fail("negative BINSTRING length");
      RETURN_IF_ERROR(ReadBytes(n, line));
      return Push(doc_.NewString(std::move(line)));
    }
    case BINUNICODE8: {
      ASSIGN_OR_RETURN(uint64_t n, ReadLE(8));
      RETURN_IF_ERROR(ReadBytes(n, line));
      return Push(doc_.NewString(std::move(line)));
    }
    case SHORT_BINBYTES:
    case BINBYTES:
    case BINBYTES8:
    // All four widths produce the same bytes kind, including BYTEARRAY8.
    case BYTEARRAY8: {
      size_t width = op == SHORT_BINBYTES ? 1 : op == BINBYTES ? 4 : 8;
      ASSIGN_OR_RETURN(uint64_t n, ReadLE(width));
      RETURN_IF_ERROR(ReadBytes(n, line));
      return Push(doc_.NewBytes(std::move(line)));
    }

    // Containers.
    case EMPTY_TUPLE: return Push(doc_.NewSequence(Value::Kind::kTuple, {}));
    case TUPLE1:
    case TUPLE2:
    case TUPLE3: {
      // TUPLE1 to TUPLE3 are consecutive opcodes, so n is 1, 2 or 3. The items must all lie above
      // the current floor.
      size_t n = op - TUPLE1 + 1;
      if (stack_.size() < Floor() + n) return Fail("stack underflow");
      Value::Items items(stack_.end() - static_cast<ptrdiff_t>(n), stack_.end());
      stack_.resize(stack_.size() - n);
      return Push(doc_.NewSequence(Value::Kind::kTuple, std::move(items)));
    }
    case TUPLE: {
      ASSIGN_OR_RETURN(Value::Items items, PopMark());
      return Push(doc_.NewSequence(Value::Kind::kTuple, std::move(items)));
    }
    case EMPTY_LIST: return Push(doc_.NewSequence(Value::Kind::kList, {}));
    case LIST: {
      ASSIGN_OR_RETURN(Value::Items items, PopMark());
      return Push(doc_.NewSequence(Value::Kind::kList, std::move(items)));
    }
    case EMPTY_SET: return Push(doc_.NewSequence(Value::Kind::kSet, {}));
    case FROZENSET: {
      ASSIGN_OR_RETURN(Value::Items items, PopMark());
      return Push(doc_.NewSequence(Value::Kind::kSet, std::move(items)));
    }
    case APPEND: {
      ASSIGN_OR_RETURN(Value * v, Pop());
      ASSIGN_OR_RETURN(Value * list, Top());
      if (!list->is(Value::Kind::kList)) return Fail("APPEND to a " + std::string(list->TypeName()));
      std::get<Value::Items>(list->data_).push_back(v);
      // Each append counts two pointers, to cover the list's spare capacity.
      doc_.Count(2 * sizeof(Value*));  // a list that grows by appends may hold twice its items
      return common::OkStatus();
    }
    case APPENDS:
    case ADDITEMS: {
      ASSIGN_OR_RETURN(Value::Items items, PopMark());
      ASSIGN_OR_RETURN(Value * target, Top());
      // APPENDS extends a list and ADDITEMS a set. The target stays on the stack below the popped
      // items.
      Value::Kind want = op == APPENDS ? Value::Kind::kList : Value::Kind::kSet;
      if (!target->is(want)) return Fail("APPENDS to a " + std::string(target->TypeName()));
      auto& dst = std::get<Value::Items>(target->data_);
      dst.insert(dst.end(), items.begin(), items.end());
      doc_.Count(items.size() * 2 * sizeof(Value*));
      return common::OkStatus();
    }
    case EMPTY_DICT: return Push(doc_.NewDict(false));
    case DICT: {
      ASSIGN_OR_RETURN(Value::Items items, PopMark());
      // The items alternate key, value, key, value, so their count must be even.
      if (items.size() % 2 != 0) return Fail("odd number of items for DICT");
      Value* dict = doc_.NewDict(false);
      for (size_t i = 0; i < items.size(); i += 2) {
        RETURN_IF_ERROR(DictSet(doc_, *dict, items[i], items[i + 1]));
      }
      return Push(dict);
    }
    case SETITEM: {
      ASSIGN_OR_RETURN(Value * v, Pop());
      ASSIGN_OR_RETURN(Value * k, Pop());
      ASSIGN_OR_RETURN(Value * dict, Top());
      if (!dict->is_dict()) return Fail("SETITEM on a " + std::string(dict->TypeName()));
      // The dictionary stays on the stack, so later SETITEM opcodes can keep filling it.
      return DictSet(doc_, *dict, k, v);
    }
    case SETITEMS: {
      ASSIGN_OR_RETURN(Value::Items items, PopMark());
      if (items.size() % 2 != 0) return Fail("odd number of items for SETITEMS");
      ASSIGN_OR_RETURN(Value * dict, Top());
      if (!dict->is_dict()) return Fail("SETITEMS on a " + std::string(dict->TypeName()));
      for (size_t i = 0; i < items.size(); i += 2) {
        RETURN_IF_ERROR(DictSet(doc_, *dict, items[i], items[i + 1]));
      }
      return common::OkStatus();
    }

    // Memo.
    case PUT: {
      RETURN_IF_ERROR(ReadLine(line));
      ASSIGN_OR_RETURN(int64_t index, ParseDecimal(line));
      ASSIGN_OR_RETURN(Value * v, Top());
      // Memoizes the top of the stack without popping it.
      return Memoize(static_cast<uint64_t>(index), v);
    }
    case BINPUT:
    case LONG_BINPUT: {
      ASSIGN_OR_RETURN(uint64_t index, ReadLE(op == BINPUT ? 1 : 4));
      ASSIGN_OR_RETURN(Value * v, Top());
      return Memoize(index, v);
    }
    case MEMOIZE: {
      ASSIGN_OR_RETURN(Value * v, Top());
      // The next index is taken to be the current number of memo entries.
      return Memoize(memo_.size(), v);
    }
    case GET: {
      RETURN_IF_ERROR(ReadLine(line));
      ASSIGN_OR_RETURN(int64_t index, ParseDecimal(line));
      return Recall(static_cast<uint64_t>(index));
    }
    case BINGET:
    case LONG_BINGET: {
      ASSIGN_OR_RETURN(uint64_t index, ReadLE(op == BINGET ? 1 : 4));
      return Recall(index);
    }

    // Globals and calls.
    case GLOBAL: {
      std::string module;
      RETURN_IF_ERROR(ReadLine(module));
      RETURN_IF_ERROR(ReadLine(line));
      ASSIGN_OR_RETURN(Value * g, ResolveGlobal(module, line));
      return Push(g);
    }
    case STACK_GLOBAL: {
      // The name is on top of the stack and the module below it.
      ASSIGN_OR_RETURN(Value * name, Pop());
      ASSIGN_OR_RETURN(Value * module, Pop());
      if (!name->is(Value::Kind::kString) || !module->is(Value::Kind::kString)) {
        return Fail("STACK_GLOBAL wants two strings");
      }
      ASSIGN_OR_RETURN(Value * g, ResolveGlobal(module->text(), name->text()));
      return Push(g);
    }
    case REDUCE: {
      ASSIGN_OR_RETURN(Value * args, Pop());
      ASSIGN_OR_RETURN(Value * callable, Pop());
      // Arguments must come as a tuple; the result replaces the callable and its arguments on the
      // stack.
      if (!args->is(Value::Kind::kTuple)) return Fail("REDUCE wants a tuple of arguments");
      ASSIGN_OR_RETURN(Value * result, Call(callable, args->items()));
      return Push(result);
    }
    case NEWOBJ:
    case NEWOBJ_EX: {
      // NEWOBJ_EX's keyword arguments are topmost and dropped. Only the OrderedDict class can be
      // instantiated, and its positional arguments are ignored.
      if (op == NEWOBJ_EX) RETURN_IF_ERROR(Pop().status());  // keyword arguments
      ASSIGN_OR_RETURN(Value * args, Pop());
      ASSIGN_OR_RETURN(Value * cls, Pop());
      (void)args;
      if (!cls->is(Value::Kind::kGlobal) || cls->global().kind != GlobalKind::kOrderedDict) {
        return Fail("cannot instantiate a " + std::string(cls->TypeName()) +
                    (cls->is(Value::Kind::kGlobal) ? " " + GlobalName(cls->global()) : ""));
      }
      return Push(doc_.NewDict(true));
    }
    case INST: {
      std::string module;
      RETURN_IF_ERROR(ReadLine(module));
      RETURN_IF_ERROR(ReadLine(line));
      // The class comes from two text lines and the arguments from everything above the last mark.
      ASSIGN_OR_RETURN(Value * cls, ResolveGlobal(module, line));
      ASSIGN_OR_RETURN(Value::Items args, PopMark());
      ASSIGN_OR_RETURN(Value * result, Call(cls, args));
      return Push(result);
    }
    case OBJ: {
      // The first item above the mark is the class and the rest are its arguments.
      ASSIGN_OR_RETURN(Value::Items items, PopMark());
      if (items.empty()) return Fail("OBJ without a class");
      Value* cls = items.front();
      items.erase(items.begin());
      ASSIGN_OR_RETURN(Value * result, Call(cls, items));
      return Push(result);
    }
    case BUILD: {
      ASSIGN_OR_RETURN(Value * state, Pop());
      ASSIGN_OR_RETURN(Value * target, Top());
      (void)state;
      // The attributes of an OrderedDict (a state dictionary's "_metadata") are not needed.
      if (target->is(Value::Kind::kOrderedDict)) return common::OkStatus();
      return Fail("cannot set the state of a " + std::string(target->TypeName()));
    }
    case PERSID:
    case BINPERSID: {
      Value* pid;
      // PERSID's text line becomes a str value, while BINPERSID takes its id from the stack. In
      // both cases persistent_load turns the id into the value pushed.
      if (op == PERSID) {
        RETURN_IF_ERROR(ReadLine(line));
        pid = doc_.NewString(line);
      } else {
        ASSIGN_OR_RETURN(pid, Pop());
      }
      if (!options_.persistent_load) return Fail("unexpected persistent id");
      ASSIGN_OR_RETURN(Value * v, options_.persistent_load(doc_, *pid));
      return Push(v);
    }
    case EXT1:
    case EXT2:
    case EXT4: return Fail("extension codes are not supported");
    case NEXT_BUFFER: return Fail("out-of-band buffers are not supported");
    // The top value is left in place; this only requires a value to be present.
    case READONLY_BUFFER: return Top().status();
    default: break;
  }
  // The position minus one points back at the opcode byte already consumed.
  return Fail(Sprintf("unknown opcode 0x%02x at byte %llu", op,
                      static_cast<unsigned long long>(in_.position() - 1)));
}

// Builds a fresh Decoder for each call. Values created before a failure remain in doc, and the
// returned pointer is owned by doc.
Result<Value*> DecodePickle(Stream& in, Document& doc, const DecodeOptions& options) {
  Decoder decoder(in, doc, options);
  return decoder.Run();
}

}  // namespace draventa::converter::pytorch
