// The self-describing binary encoding of object graphs used by the model file: FlexBuffers data
// in which every record is a map from field name to value.
//
// What a value becomes:
//   bool, integers, enums, float, double, std::string    the FlexBuffers scalar or string
//   std::vector<std::uint8_t>                           a blob
//   std::vector<X>                                      a vector of X
//   std::map / std::unordered_map<K, V>                 a vector of [key, value] pairs (keys sorted)
//   std::optional<X>, std::any (empty only)              null, or X
//   std::shared_ptr<X>, X concrete                       null, or X itself
//   std::shared_ptr<X>, X abstract or an interface      null, or [registered name, X'] where X' is
//                                                        the held object by its dynamic type (a
//                                                        vector of three when an alignment filler
//                                                        precedes a blob: [name, filler, blob])
//   a type with a binary form (below)                    a blob holding that form
//   a record (a type with Fields, below)                 a map from field name to value
//
// Reading matches record fields by name: a field that the data lacks keeps its value, a stored
// field that the type lacks is skipped, and a stored record that shares no field at all with the
// type fails. A value of the wrong kind fails. Decoded objects may view the decoded buffer (a
// dense matrix keeps its values inside it); the buffer's owner handle keeps it alive.
//
// Adding a record type:
//   1. Describe its stored fields once, in storage order, with a member template
//        template <class A> void Fields(A& a) { a("Module", Module); a("W", W); a("B", B); }
//      (or, for a type whose class cannot be changed, a specialization of `FieldsOf<T>`). The
//      same description drives writing and reading; writing passes const objects through it and
//      only reads them. Unlisted members are not stored. Model records use nn::Register
//      (mirel/nn/module.h), which supplies the engine's abstract bases. A record may also have
//      `common::Status Validate() const` (or FieldsOf<T>::Validate): reading calls it after the
//      fields, so that a record which can never be whole without some part fails to load
//      (Validate below runs the same checks on a record in memory, so that a writer can refuse
//      one that would not read back).
//   2. If the type can stand in a field declared as a pointer to an abstract base (a Tensor, a
//      Matrix, a Model, a StandardModel, a block contract...), register it once at start-up, in
//      the .cc file that defines the type's own functions (so that it is linked whenever the type
//      is used):
//        static const bool registered = (codec::Register<MyType, Base1, Base2>("pkg.MyType"), true);
//      Bases that MyType does not derive from are ignored, so a package may pass a fixed list.
//      Writer and reader use the same name; a name or a type registered twice differently stops
//      the program.
//   A type that has its own binary form instead of fields either has the members
//        Result<std::vector<std::uint8_t>> MarshalBinary() const;   (or returning the vector)
//        Status UnmarshalBinary(std::span<const std::uint8_t> bytes);
//      (optionally `Status UnmarshalBinary(std::span<std::uint8_t>, std::shared_ptr<const void>
//      owner)` to view the decoded buffer instead of copying), or a specialization of
//      `BinaryForm<T>`. A type whose stored form is something else altogether (a list type, say)
//      specializes `Adapter<T>`. Specializations must be visible wherever the type is encoded.
//
// A value on its own (say, a list of terms as the binary form of a vocabulary):
//   Encoder e; RETURN_IF_ERROR(e.Encode(terms)); bytes = e.bytes();
//   Decoder d(bytes, nullptr); RETURN_IF_ERROR(d.Decode(terms));
// A decoder never reads outside its buffer: damaged or hostile data gives an error (see
// reader.h).
#pragma once

#include <flatbuffers/flexbuffers.h>

#include <algorithm>
#include <array>
#include <any>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "mirel/nn/codec/reader.h"
#include "mirel/nn/codec/writer.h"

namespace mirel::nn::codec {

class Encoder;
class Decoder;

// Customization points (see the header comment).
//   static common::Status Encode(Encoder&, const T&);
//   static common::Status Decode(Decoder&, const Value&, T&);
//   static std::size_t Estimate(const T&);   (optional: about the bytes that Encode writes)
template <class T>
struct Adapter;
//   static common::Result<std::vector<std::uint8_t>> Marshal(const T&);
//   static common::Status Unmarshal(T&, std::span<std::uint8_t> bytes,
//                                   const std::shared_ptr<const void>& owner);
template <class T>
struct BinaryForm;
// A type with a binary form may also write that form in pieces when the encoder streams, so that
// a large form is never built in memory as a whole; the bytes must equal the binary form's:
//   static common::Status Encode(Encoder&, const T&, bool aligned_blob);
// (writing the form through Encoder::WriteBlobFrom). It must be visible wherever T is encoded.
template <class T>
struct StreamedForm;
// The stored fields of a type whose class cannot be changed:
//   template <class A> static void Fields(A& a, T& t) { a("Name", t.member); ... }
template <class T>
struct FieldsOf;

// A readable name of a C++ type (its registered name when it has one).
std::string TypeName(const std::type_info& type);

// ----- Registry --------------------------------------------------------------------------------

// How the objects of one registered type are written and read where a field of one base type
// holds them. `encode` receives a pointer to the base; `decode` makes a new object and returns it
// as a pointer to the base.
struct Hooks {
  common::Status (*encode)(Encoder&, const void* base) = nullptr;
  common::Result<std::shared_ptr<void>> (*decode)(Decoder&, const Value&) = nullptr;
  // About the number of bytes that `encode` writes (to size the buffer up front).
  std::size_t (*estimate)(const void* base) = nullptr;
  // The checks that `decode` makes on the object it reads, run on the object in memory.
  common::Status (*validate)(const void* base) = nullptr;
};

struct RegisteredType {
  std::string name;
  std::type_index type;
  std::vector<std::pair<std::type_index, Hooks>> bases;

  const Hooks* For(std::type_index base) const {
    for (const auto& [b, h] : bases) {
      if (b == base) return &h;
    }
    return nullptr;
  }
};

// The one registry of record types, shared by writer and reader.
class Registry {
 public:
  static Registry& Get();
  // Adds (or extends) the entry of `type` under `name`; a conflicting name or type stops the
  // program.
  void Add(const std::string& name, std::type_index type,
           const std::vector<std::pair<std::type_index, Hooks>>& bases);
  const RegisteredType* ByName(std::string_view name) const;
  const RegisteredType* ByType(std::type_index type) const;

 private:
  Registry() = default;
  struct Impl;
  Impl& impl() const;
};

// ----- Type classification -----------------------------------------------------------------------

namespace detail {

// The archive type used only to detect `Fields`.
struct ProbeArchive {
  template <class F>
  void operator()(const char*, F&) {}
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

}  // namespace detail

template <class T>
concept HasAdapter = requires { sizeof(Adapter<T>); };
template <class T>
concept HasStreamedForm = requires { sizeof(StreamedForm<T>); };
template <class T>
concept HasBinaryFormSpecialization = requires { sizeof(BinaryForm<T>); };
template <class T>
concept HasViewUnmarshal = requires(T& t, std::span<std::uint8_t> s, std::shared_ptr<const void> o) {
  { t.UnmarshalBinary(s, o) } -> std::convertible_to<common::Status>;
  std::as_const(t).MarshalBinary();
};
template <class T>
concept HasCopyUnmarshal = requires(T& t, std::span<const std::uint8_t> s) {
  { t.UnmarshalBinary(s) } -> std::convertible_to<common::Status>;
  std::as_const(t).MarshalBinary();
};
template <class T>
concept HasBinaryForm = HasBinaryFormSpecialization<T> || HasViewUnmarshal<T> || HasCopyUnmarshal<T>;
template <class T>
concept HasMemberFields = requires(T& t, detail::ProbeArchive& a) { t.Fields(a); };
template <class T>
concept HasFieldsOf = requires(T& t, detail::ProbeArchive& a) { FieldsOf<T>::Fields(a, t); };
template <class T>
concept IsRecord = HasMemberFields<T> || HasFieldsOf<T>;

// A pointer to X is stored with the registered name of the object's dynamic type when X is
// abstract, or polymorphic without a stored form of its own (an interface).
template <class X>
inline constexpr bool kStoredByName =
    std::is_abstract_v<X> || (std::is_polymorphic_v<X> && !IsRecord<X> && !HasBinaryForm<X> && !HasAdapter<X>);

template <class A, class T>
void CallFields(A& a, T& t) {
  if constexpr (HasMemberFields<T>) {
    t.Fields(a);
  } else {
    FieldsOf<T>::Fields(a, t);
  }
}

template <class T>
common::Status EncodeValue(Encoder& e, const T& v);
template <class T>
common::Status DecodeValue(Decoder& d, const Value& v, T& out);
// About the number of bytes that encoding `v` takes; used to size the buffer once.
template <class T>
std::size_t EstimateValue(const T& v);
// The checks that decoding makes, run on a value in memory: every record's Validate (or
// FieldsOf<T>::Validate), a record's fields before the record itself, in the order in which they
// are read, and a field of an abstract type by the registered type of the object that it holds.
// Binary forms are not looked at (they are checked as they are read, and one made in memory
// holds what its type allows). An error names the record and the field as a decoding error does.
// So a value that passes is one whose encoding reads back, and one that fails would be written
// as data that no reading accepts.
template <class T>
common::Status ValidateValue(const T& v);

// ----- Encoder ---------------------------------------------------------------------------------

// Builds one FlexBuffers value, in memory or handed to a sink as it goes. After a failure the
// encoder is spent.
class Encoder {
 public:
  // Keeps the encoding in memory (see bytes()).
  Encoder();
  // Hands the encoding to `sink` in pieces while it is built; the bytes are the same as in memory.
  explicit Encoder(StreamWriter::Sink sink);

  // Encodes `v` as the one root value (by its own type; a reference to an abstract base is
  // encoded by the object's dynamic type, which must be registered, without a name).
  template <class T>
  common::Status Encode(const T& v) {
    if (!builder_->streaming()) {
      // Sizing the buffer once saves copying a large model several times while it grows.
      const std::size_t estimate = EstimateValue(v);
      builder_ = std::make_unique<Builder>(estimate + estimate / 8 + 4096);
    }
    common::Status s = EncodeRoot(v);
    if (!s.ok()) return s;
    return Finish();
  }
  // The finished bytes (in memory only).
  const std::vector<std::uint8_t>& bytes() const { return builder_->GetBuffer(); }

  Builder& builder() { return *builder_; }
  // Writes a blob; with `aligned`, a filler blob goes first when needed so that the blob's data
  // starts at a multiple of 8 bytes from the start of the buffer.
  void WriteBlob(std::span<const std::uint8_t> bytes, bool aligned);
  // The same for a blob of `len` bytes that `fill` writes in pieces (streaming only).
  void WriteBlobFrom(std::size_t len, const std::function<void(const StreamWriter::Put&)>& fill, bool aligned);

 private:
  template <class T>
  common::Status EncodeRoot(const T& v);
  common::Status Finish();
  void AlignBlob(std::size_t len);

  std::unique_ptr<Builder> builder_;
};

// ----- Decoder ---------------------------------------------------------------------------------

// Reads values from one buffer. Objects that view the buffer keep `owner` (which must keep the
// buffer alive and unchanged) with them.
class Decoder {
 public:
  Decoder(std::span<std::uint8_t> buffer, std::shared_ptr<const void> owner)
      : reader_(buffer), owner_(std::move(owner)) {}

  // Decodes the root value into `out`.
  template <class T>
  common::Status Decode(T& out) {
    ASSIGN_OR_RETURN(Value root, reader_.Root());
    return DecodeValue(*this, root, out);
  }

  const Reader& reader() const { return reader_; }
  const std::shared_ptr<const void>& owner() const { return owner_; }

  // The registered type of a stored name. Names are usually stored once and shared, so the last
  // answer is kept by the name's position.
  const RegisteredType* Lookup(std::string_view name) {
    if (name.data() != last_name_.data() || name.size() != last_name_.size()) {
      last_name_ = name;
      last_type_ = Registry::Get().ByName(name);
    }
    return last_type_;
  }

  // Depth guard for nested values.
  common::Status Enter();
  void Leave() { --depth_; }

 private:
  Reader reader_;
  std::shared_ptr<const void> owner_;
  int depth_ = 0;
  std::string_view last_name_;
  const RegisteredType* last_type_ = nullptr;
};

// ----- Registration ----------------------------------------------------------------------------

namespace detail {

template <class T>
void CheckEncodable() {
  static_assert(std::is_default_constructible_v<T>, "registered types need a default constructor");
}

template <class T, class Base>
common::Status EncodeAs(Encoder& e, const void* base);
template <class T, class Base>
common::Result<std::shared_ptr<void>> DecodeAs(Decoder& d, const Value& v);
template <class T, class Base>
std::size_t EstimateAs(const void* base) {
  return EstimateValue(dynamic_cast<const T&>(*static_cast<const Base*>(base))) + 16;
}
template <class T, class Base>
common::Status ValidateAs(const void* base) {
  return ValidateValue(dynamic_cast<const T&>(*static_cast<const Base*>(base)));
}

template <class T, class Base>
void AddHooks(std::vector<std::pair<std::type_index, Hooks>>& out) {
  if constexpr (std::is_base_of_v<Base, T> && !std::is_same_v<Base, T>) {
    out.emplace_back(
        std::type_index(typeid(Base)),
        Hooks{&EncodeAs<T, Base>, &DecodeAs<T, Base>, &EstimateAs<T, Base>, &ValidateAs<T, Base>});
  }
}

}  // namespace detail

// Registers T under `name` for fields of each of `Bases` that T derives from (see the header
// comment). Call at start-up, before any encoding or decoding.
template <class T, class... Bases>
void Register(const std::string& name) {
  detail::CheckEncodable<T>();
  std::vector<std::pair<std::type_index, Hooks>> hooks;
  (detail::AddHooks<T, Bases>(hooks), ...);
  Registry::Get().Add(name, std::type_index(typeid(T)), hooks);
}

// ----- Implementation --------------------------------------------------------------------------

namespace detail {

common::Error FieldError(const std::type_info& record, const char* field, const common::Error& cause);
common::Error NoFieldsMatched(const std::type_info& record);
common::Error KindError(const std::type_info& type, const Value& v);
common::Status EncodeUnregistered(const std::type_info& dynamic, const std::type_info& base);
common::Error DecodeUnregistered(std::string_view name, const std::type_info& base);

// Writes one record's fields into the current map.
class WriteArchive {
 public:
  WriteArchive(Encoder& e, const std::type_info& record) : e_(e), record_(record) {}
  template <class F>
  void operator()(const char* name, const F& field) {
    if (!status.ok()) return;
    e_.builder().Key(name);
    common::Status s = EncodeValue(e_, field);
    if (!s.ok()) status = FieldError(record_, name, s.error());
  }
  common::Status status;

 private:
  Encoder& e_;
  const std::type_info& record_;
};

// Reads the fields of one record from a stored map, by name.
class ReadArchive {
 public:
  ReadArchive(Decoder& d, const Map& m, const std::type_info& record) : d_(d), m_(m), record_(record) {}
  common::Status LoadKeys() {
    if (m_.size() > kInlineKeys) overflow_.resize(m_.size());
    std::string_view* keys = m_.size() > kInlineKeys ? overflow_.data() : inline_.data();
    for (std::size_t i = 0; i < m_.size(); ++i) {
      ASSIGN_OR_RETURN(keys[i], m_.key(i));
    }
    keys_ = std::span<const std::string_view>(keys, m_.size());
    return common::OkStatus();
  }
  template <class F>
  void operator()(const char* name, F& field) {
    if (!status.ok()) return;
    const std::string_view want(name);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] != want) continue;
      ++matched;
      auto v = m_.value(i);
      common::Status s = v.ok() ? DecodeValue(d_, *v, field) : v.status();
      if (!s.ok()) status = FieldError(record_, name, s.error());
      return;
    }
  }
  common::Status status;
  std::size_t matched = 0;

 private:
  Decoder& d_;
  const Map& m_;
  const std::type_info& record_;
  // Records have few fields: their keys usually fit without allocating.
  static constexpr std::size_t kInlineKeys = 16;
  std::array<std::string_view, kInlineKeys> inline_;
  std::vector<std::string_view> overflow_;
  std::span<const std::string_view> keys_;
};

template <class T>
common::Result<std::vector<std::uint8_t>> Marshal(const T& v) {
  if constexpr (HasBinaryFormSpecialization<T>) {
    return BinaryForm<T>::Marshal(v);
  } else {
    return v.MarshalBinary();
  }
}

template <class T>
common::Status EncodeBare(Encoder& e, const T& v, bool aligned_blob) {
  if constexpr (HasBinaryForm<T> && !HasAdapter<T>) {
    if constexpr (HasStreamedForm<T>) {
      if (e.builder().streaming()) return StreamedForm<T>::Encode(e, v, aligned_blob);
    }
    auto bytes = Marshal(v);
    if (!bytes.ok()) return bytes.status();
    e.WriteBlob(*bytes, aligned_blob);
    return common::OkStatus();
  } else {
    return EncodeValue(e, v);
  }
}

template <class T, class Base>
common::Status EncodeAs(Encoder& e, const void* base) {
  const T& v = dynamic_cast<const T&>(*static_cast<const Base*>(base));
  return EncodeBare(e, v, /*aligned_blob=*/true);
}

template <class T, class Base>
common::Result<std::shared_ptr<void>> DecodeAs(Decoder& d, const Value& v) {
  auto obj = std::make_shared<T>();
  common::Status s = DecodeValue(d, v, *obj);
  if (!s.ok()) return s.error();
  std::shared_ptr<Base> base = obj;
  return std::shared_ptr<void>(std::move(base));
}

template <class Base>
common::Status EncodePolymorphic(Encoder& e, const std::shared_ptr<Base>& p) {
  auto& b = e.builder();
  if (!p) {
    b.Null();
    return common::OkStatus();
  }
  const std::type_info& dyn = typeid(*p);
  const RegisteredType* t = Registry::Get().ByType(std::type_index(dyn));
  const Hooks* h = t == nullptr ? nullptr : t->For(std::type_index(typeid(Base)));
  if (h == nullptr) return EncodeUnregistered(dyn, typeid(Base));
  const std::size_t start = b.StartVector();
  b.String(t->name);
  common::Status s = h->encode(e, static_cast<const void*>(p.get()));
  if (!s.ok()) return s;
  b.EndVector(start);
  return common::OkStatus();
}

template <class Base>
common::Status DecodePolymorphic(Decoder& d, const Value& v, std::shared_ptr<Base>& out) {
  if (v.IsNull()) {
    out.reset();
    return common::OkStatus();
  }
  ASSIGN_OR_RETURN(Vector vec, d.reader().AsVector(v));
  if (vec.size() != 2 && vec.size() != 3) {
    return common::Error("expected a [type name, value] pair for a " + TypeName(typeid(Base)));
  }
  ASSIGN_OR_RETURN(Value name_value, vec.at(0));
  ASSIGN_OR_RETURN(std::string_view name, name_value.AsString());
  const RegisteredType* t = d.Lookup(name);
  const Hooks* h = t == nullptr ? nullptr : t->For(std::type_index(typeid(Base)));
  if (h == nullptr) return DecodeUnregistered(name, typeid(Base));
  ASSIGN_OR_RETURN(Value inner, vec.at(vec.size() - 1));
  ASSIGN_OR_RETURN(std::shared_ptr<void> obj, h->decode(d, inner));
  out = std::static_pointer_cast<Base>(obj);
  return common::OkStatus();
}

template <class T>
common::Status EncodeRecord(Encoder& e, const T& v) {
  auto& b = e.builder();
  const std::size_t start = b.StartMap();
  WriteArchive a(e, typeid(T));
  CallFields(a, const_cast<T&>(v));  // the write archive only reads
  if (!a.status.ok()) return a.status;
  b.EndMap(start);
  return common::OkStatus();
}

template <class T>
common::Status DecodeRecord(Decoder& d, const Value& v, T& out) {
  if (v.type() != flexbuffers::FBT_MAP) return KindError(typeid(T), v);
  ASSIGN_OR_RETURN(Map m, d.reader().AsMap(v));
  ReadArchive a(d, m, typeid(T));
  RETURN_IF_ERROR(a.LoadKeys());
  CallFields(a, out);
  if (!a.status.ok()) return a.status;
  if (m.size() > 0 && a.matched == 0) return NoFieldsMatched(typeid(T));
  if constexpr (requires { out.Validate(); }) {
    return out.Validate();
  } else if constexpr (requires { FieldsOf<T>::Validate(out); }) {
    return FieldsOf<T>::Validate(out);
  }
  return common::OkStatus();
}

template <class T>
common::Result<T> DecodeInteger(const Value& v) {
  if constexpr (std::is_signed_v<T>) {
    ASSIGN_OR_RETURN(std::int64_t i, v.AsInt());
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return common::Error("integer " + std::to_string(i) + " out of range for " + TypeName(typeid(T)));
    }
    return static_cast<T>(i);
  } else {
    ASSIGN_OR_RETURN(std::uint64_t u, v.AsUInt());
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return common::Error("integer " + std::to_string(u) + " out of range for " + TypeName(typeid(T)));
    }
    return static_cast<T>(u);
  }
}

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

template <class T>
common::Status EncodeValue(Encoder& e, const T& v) {
  auto& b = e.builder();
  if constexpr (HasAdapter<T>) {
    return Adapter<T>::Encode(e, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    b.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    return EncodeValue(e, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    b.Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    b.UInt(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    b.Float(v);
  } else if constexpr (std::is_same_v<T, double>) {
    b.Double(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    b.String(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    e.WriteBlob(v, false);
  } else if constexpr (detail::IsVector<T>::value) {
    const std::size_t start = b.StartVector();
    for (const auto& x : v) RETURN_IF_ERROR(EncodeValue(e, x));
    b.EndVector(start);
  } else if constexpr (detail::IsMap<T>::value) {
    std::vector<const typename T::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* c) { return a->first < c->first; });
    const std::size_t start = b.StartVector();
    for (const auto* kv : items) {
      const std::size_t pair = b.StartVector();
      RETURN_IF_ERROR(EncodeValue(e, kv->first));
      RETURN_IF_ERROR(EncodeValue(e, kv->second));
      b.EndVector(pair);
    }
    b.EndVector(start);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v.has_value()) {
      b.Null();
    } else {
      return EncodeValue(e, *v);
    }
  } else if constexpr (std::is_same_v<T, std::any>) {
    if (v.has_value()) {
      return common::Error("cannot store a value of type " + TypeName(v.type()) + " held by an any field");
    }
    b.Null();
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    using X = typename T::element_type;
    if constexpr (kStoredByName<X>) {
      return detail::EncodePolymorphic(e, v);
    } else {
      if (!v) {
        b.Null();
        return common::OkStatus();
      }
      if constexpr (std::is_polymorphic_v<X>) {
        if (typeid(*v) != typeid(X)) {
          return common::Error("a field of type " + TypeName(typeid(X)) + " holds a " + TypeName(typeid(*v)));
        }
      }
      return EncodeValue(e, *v);
    }
  } else if constexpr (HasBinaryForm<T>) {
    return detail::EncodeBare(e, v, false);
  } else if constexpr (IsRecord<T>) {
    return detail::EncodeRecord(e, v);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "type cannot be encoded: give it Fields or a binary form");
  }
  return common::OkStatus();
}

template <class T>
common::Status DecodeValue(Decoder& d, const Value& v, T& out) {
  RETURN_IF_ERROR(d.Enter());
  struct Leave {
    Decoder& d;
    ~Leave() { d.Leave(); }
  } leave{d};
  RETURN_IF_ERROR(d.reader().Charge(sizeof(T) + 8));
  if constexpr (HasAdapter<T>) {
    return Adapter<T>::Decode(d, v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    ASSIGN_OR_RETURN(out, v.AsBool());
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    ASSIGN_OR_RETURN(U u, detail::DecodeInteger<U>(v));
    out = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T>) {
    ASSIGN_OR_RETURN(out, detail::DecodeInteger<T>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    ASSIGN_OR_RETURN(double x, v.AsDouble());
    out = static_cast<T>(x);
  } else if constexpr (std::is_same_v<T, std::string>) {
    ASSIGN_OR_RETURN(std::string_view s, v.AsString());
    out.assign(s.data(), s.size());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    ASSIGN_OR_RETURN(auto bytes, v.AsBlob());
    out.assign(bytes.begin(), bytes.end());
  } else if constexpr (detail::IsVector<T>::value) {
    ASSIGN_OR_RETURN(Vector vec, d.reader().AsVector(v));
    T result;
    // The list is sized once when the work budget allows its slots (damaged data that claims a
    // huge count then cannot make the reader reserve a huge list up front).
    if (d.reader().Charge(vec.size() * sizeof(typename T::value_type)).ok()) result.reserve(vec.size());
    for (std::size_t i = 0; i < vec.size(); ++i) {
      ASSIGN_OR_RETURN(Value x, vec.at(i));
      RETURN_IF_ERROR(DecodeValue(d, x, result.emplace_back()));
    }
    out = std::move(result);
  } else if constexpr (detail::IsMap<T>::value) {
    ASSIGN_OR_RETURN(Vector vec, d.reader().AsVector(v));
    T result;
    for (std::size_t i = 0; i < vec.size(); ++i) {
      ASSIGN_OR_RETURN(Value x, vec.at(i));
      ASSIGN_OR_RETURN(Vector pair, d.reader().AsVector(x));
      if (pair.size() != 2) return common::Error("expected a [key, value] pair");
      typename T::key_type key{};
      typename T::mapped_type value{};
      ASSIGN_OR_RETURN(Value k, pair.at(0));
      RETURN_IF_ERROR(DecodeValue(d, k, key));
      ASSIGN_OR_RETURN(Value val, pair.at(1));
      RETURN_IF_ERROR(DecodeValue(d, val, value));
      result.insert_or_assign(std::move(key), std::move(value));
    }
    out = std::move(result);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
    } else {
      typename T::value_type x{};
      RETURN_IF_ERROR(DecodeValue(d, v, x));
      out = std::move(x);
    }
  } else if constexpr (std::is_same_v<T, std::any>) {
    if (!v.IsNull()) return common::Error("cannot read a stored " + std::string(v.KindName()) + " into an any field");
    out.reset();
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    using X = typename T::element_type;
    if constexpr (kStoredByName<X>) {
      return detail::DecodePolymorphic(d, v, out);
    } else {
      if (v.IsNull()) {
        out.reset();
        return common::OkStatus();
      }
      auto obj = std::make_shared<X>();
      RETURN_IF_ERROR(DecodeValue(d, v, *obj));
      out = std::move(obj);
    }
  } else if constexpr (HasBinaryForm<T>) {
    ASSIGN_OR_RETURN(auto bytes, v.AsBlob());
    if constexpr (HasBinaryFormSpecialization<T>) {
      return BinaryForm<T>::Unmarshal(out, bytes, d.owner());
    } else if constexpr (HasViewUnmarshal<T>) {
      return out.UnmarshalBinary(bytes, d.owner());
    } else {
      return out.UnmarshalBinary(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    }
  } else if constexpr (IsRecord<T>) {
    return detail::DecodeRecord(d, v, out);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "type cannot be decoded: give it Fields or a binary form");
  }
  return common::OkStatus();
}

namespace detail {

class EstimateArchive {
 public:
  template <class F>
  void operator()(const char* name, const F& field) {
    total += std::char_traits<char>::length(name) + 16 + EstimateValue(field);
  }
  std::size_t total = 0;
};

template <class Base>
std::size_t EstimatePolymorphic(const Base& v) {
  const RegisteredType* t = Registry::Get().ByType(std::type_index(typeid(v)));
  const Hooks* h = t == nullptr ? nullptr : t->For(std::type_index(typeid(Base)));
  if (h == nullptr || h->estimate == nullptr) return 16;
  return t->name.size() + 16 + h->estimate(static_cast<const void*>(&v));
}

}  // namespace detail

template <class T>
std::size_t EstimateValue(const T& v) {
  if constexpr (HasAdapter<T>) {
    if constexpr (requires { Adapter<T>::Estimate(v); }) {
      return Adapter<T>::Estimate(v);
    } else {
      return 64;
    }
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return 9;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::uint8_t>>) {
    return v.size() + 9;
  } else if constexpr (detail::IsVector<T>::value) {
    std::size_t n = 16;
    for (const auto& x : v) n += EstimateValue(x) + 1;
    return n;
  } else if constexpr (detail::IsMap<T>::value) {
    std::size_t n = 16;
    for (const auto& [k, x] : v) n += EstimateValue(k) + EstimateValue(x) + 24;
    return n;
  } else if constexpr (detail::IsOptional<T>::value) {
    return v.has_value() ? EstimateValue(*v) : 1;
  } else if constexpr (std::is_same_v<T, std::any>) {
    return 1;
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    if (!v) return 1;
    if constexpr (kStoredByName<typename T::element_type>) {
      return detail::EstimatePolymorphic(*v);
    } else {
      return EstimateValue(*v);
    }
  } else if constexpr (HasBinaryForm<T>) {
    if constexpr (requires { v.Size(); typename T::value_type; }) {
      return static_cast<std::size_t>(v.Size()) * sizeof(typename T::value_type) + 64;
    } else {
      return 64;
    }
  } else if constexpr (IsRecord<T>) {
    detail::EstimateArchive a;
    CallFields(a, const_cast<T&>(v));  // only reads
    return a.total + 16;
  } else {
    return 16;
  }
}

namespace detail {

// Checks the fields of one record, naming the field of a failure as reading does.
class ValidateArchive {
 public:
  explicit ValidateArchive(const std::type_info& record) : record_(record) {}
  template <class F>
  void operator()(const char* name, const F& field) {
    if (!status.ok()) return;
    common::Status s = ValidateValue(field);
    if (!s.ok()) status = FieldError(record_, name, s.error());
  }
  common::Status status;

 private:
  const std::type_info& record_;
};

// The checks of the object's dynamic type, found as writing finds its encoding.
template <class Base>
common::Status ValidatePolymorphic(const Base& v) {
  const RegisteredType* t = Registry::Get().ByType(std::type_index(typeid(v)));
  const Hooks* h = t == nullptr ? nullptr : t->For(std::type_index(typeid(Base)));
  if (h == nullptr) return EncodeUnregistered(typeid(v), typeid(Base));
  return h->validate(static_cast<const void*>(&v));
}

}  // namespace detail

template <class T>
common::Status ValidateValue(const T& v) {
  if constexpr (HasAdapter<T>) {
    if constexpr (requires { Adapter<T>::Validate(v); }) {
      return Adapter<T>::Validate(v);
    } else {
      return common::OkStatus();
    }
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> ||
                       std::is_same_v<T, std::string> ||
                       std::is_same_v<T, std::vector<std::uint8_t>> ||
                       std::is_same_v<T, std::any>) {
    return common::OkStatus();
  } else if constexpr (detail::IsVector<T>::value) {
    for (const auto& x : v) RETURN_IF_ERROR(ValidateValue(x));
    return common::OkStatus();
  } else if constexpr (detail::IsMap<T>::value) {
    for (const auto& [k, x] : v) {
      RETURN_IF_ERROR(ValidateValue(k));
      RETURN_IF_ERROR(ValidateValue(x));
    }
    return common::OkStatus();
  } else if constexpr (detail::IsOptional<T>::value) {
    return v.has_value() ? ValidateValue(*v) : common::OkStatus();
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    if (!v) return common::OkStatus();
    if constexpr (kStoredByName<typename T::element_type>) {
      return detail::ValidatePolymorphic(*v);
    } else {
      return ValidateValue(*v);
    }
  } else if constexpr (HasBinaryForm<T>) {
    return common::OkStatus();
  } else if constexpr (IsRecord<T>) {
    detail::ValidateArchive a(typeid(T));
    CallFields(a, const_cast<T&>(v));  // only reads
    if (!a.status.ok()) return std::move(a.status);
    if constexpr (requires { v.Validate(); }) {
      return v.Validate();
    } else if constexpr (requires { FieldsOf<T>::Validate(v); }) {
      return FieldsOf<T>::Validate(v);
    } else {
      return common::OkStatus();
    }
  } else {
    static_assert(detail::kAlwaysFalse<T>,
                  "type cannot be checked: give it Fields or a binary form");
  }
}

// The checks that reading `v` back as the one root value makes (see ValidateValue); a reference
// to an abstract base is checked by the object's dynamic type, as Encoder::Encode writes it.
template <class T>
common::Status Validate(const T& v) {
  if constexpr (kStoredByName<T>) {
    return detail::ValidatePolymorphic<T>(v);
  } else {
    if constexpr (std::is_polymorphic_v<T>) {
      if (typeid(v) != typeid(T)) return detail::ValidatePolymorphic<T>(v);
    }
    return ValidateValue(v);
  }
}

template <class T>
common::Status Encoder::EncodeRoot(const T& v) {
  if constexpr (kStoredByName<T>) {
    const std::type_info& dyn = typeid(v);
    const RegisteredType* t = Registry::Get().ByType(std::type_index(dyn));
    const Hooks* h = t == nullptr ? nullptr : t->For(std::type_index(typeid(T)));
    if (h == nullptr) return detail::EncodeUnregistered(dyn, typeid(T));
    return h->encode(*this, static_cast<const void*>(&v));
  } else {
    if constexpr (std::is_polymorphic_v<T>) {
      if (typeid(v) != typeid(T)) {
        // Encode by the dynamic type through the registry when the static type is a base.
        const RegisteredType* t = Registry::Get().ByType(std::type_index(typeid(v)));
        const Hooks* h = t == nullptr ? nullptr : t->For(std::type_index(typeid(T)));
        if (h == nullptr) return detail::EncodeUnregistered(typeid(v), typeid(T));
        return h->encode(*this, static_cast<const void*>(&v));
      }
    }
    return EncodeValue(*this, v);
  }
}

}  // namespace mirel::nn::codec
