/*
 * Holds the non-template parts of the encoding: a process-wide registry from registered names to
 * C++ types and their per-base hooks, readable type names for messages, blob alignment for the
 * encoder, the decoder's depth guard, and the shared error texts. Add changes the registry under
 * an exclusive lock; lookups by type or by name take a shared lock and return pointers into map
 * nodes, which stay valid because entries are never removed.
 */
#include "mirel/nn/codec/codec.h"

#include <cxxabi.h>

#include <array>
#include <map>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "common/fatal.h"
#include "common/strings.h"

namespace mirel::nn::codec {

namespace {

// Nesting deeper than any model record needs is taken for damage.
constexpr int kMaxDepth = 200;

std::string Demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // On failure the mangled name is returned unchanged, so a message still names the type.
  if (status != 0 || out == nullptr) return mangled;
  std::string name(out);
  std::free(out);  // allocated by the demangler with malloc
  return name;
}

}  // namespace

struct Registry::Impl {
  mutable std::shared_mutex mu;
  // Entries are never removed, so pointers into the node-based maps stay valid. Looked up by
  // string_view without building a string.
  std::map<std::string, RegisteredType, std::less<>> by_name;
  std::unordered_map<std::type_index, RegisteredType*> by_type;
};

Registry& Registry::Get() {
  // Function-local statics are built on first use, so registrations made by other files' static
  // initializers work in any initialization order.
  static Registry registry;
  return registry;
}

Registry::Impl& Registry::impl() const {
  static Impl impl;
  return impl;
}

void Registry::Add(const std::string& name, std::type_index type,
                   const std::vector<std::pair<std::type_index, Hooks>>& bases) {
  Impl& m = impl();
  std::unique_lock lock(m.mu);
  auto by_type = m.by_type.find(type);
  // Registering one type under a second name stops the program; the same name and type again is
  // allowed and only adds bases.
  if (by_type != m.by_type.end() && by_type->second->name != name) {
    common::Panic(common::Sprintf("codec: type %s registered as %s and as %s", Demangle(type.name()).c_str(),
                                  by_type->second->name.c_str(), name.c_str()));
  }
  auto it = m.by_name.find(name);
  if (it != m.by_name.end() && it->second.type != type) {
    common::Panic(common::Sprintf("codec: name %s registered for two types", name.c_str()));
  }
  if (it == m.by_name.end()) {
    it = m.by_name.emplace(name, RegisteredType{name, type, {}}).first;
    // by_type points into the std::map node, whose address does not change when later entries are
    // inserted.
    m.by_type.emplace(type, &it->second);
  }
  for (const auto& [base, hooks] : bases) {
    // A base already listed keeps its first hooks; a repeat for the same base is ignored.
    if (it->second.For(base) == nullptr) it->second.bases.emplace_back(base, hooks);
  }
}

const RegisteredType* Registry::ByName(std::string_view name) const {
  Impl& m = impl();
  std::shared_lock lock(m.mu);
  auto it = m.by_name.find(name);
  return it == m.by_name.end() ? nullptr : &it->second;
}

const RegisteredType* Registry::ByType(std::type_index type) const {
  Impl& m = impl();
  std::shared_lock lock(m.mu);
  auto it = m.by_type.find(type);
  return it == m.by_type.end() ? nullptr : it->second;
}

std::string TypeName(const std::type_info& type) {
  // The registered name comes first, so messages use the names that model files hold.
  if (const RegisteredType* t = Registry::Get().ByType(std::type_index(type))) return t->name;
  return Demangle(type.name());
}

// ----- Encoder ---------------------------------------------------------------------------------

Encoder::Encoder() : builder_(std::make_unique<Builder>(std::size_t{1} << 16)) {}

Encoder::Encoder(StreamWriter::Sink sink) : builder_(std::make_unique<Builder>(std::move(sink))) {}

common::Status Encoder::Finish() {
  // Two keys with one name can come only from a Fields listing a field twice, not from data, so
  // this stops the program.
  if (builder_->HasDuplicateKeys()) common::Panic("codec: a record lists one field name twice");
  builder_->Finish();
  return builder_->status();
}

void Encoder::AlignBlob(std::size_t len) {
  // The blob's size field takes the width of its value and is aligned to it; its data follows.
  const std::size_t w = len < (1u << 8) ? 1 : len < (1u << 16) ? 2 : len < (1ull << 32) ? 4 : 8;
  const std::size_t size = builder_->GetSize();
  // A filler blob of k bytes adds 1 + k bytes (its one-byte size field and its data).
  for (std::size_t extra = 0; extra <= 8; ++extra) {
    const std::size_t at = size + extra;
    const std::size_t data_start = (at + w - 1) / w * w + w;
    if (data_start % 8 != 0) continue;
    if (extra > 0) {
      static constexpr std::array<std::uint8_t, 8> kZeros{};
      builder_->Blob(kZeros.data(), extra - 1);
    }
    break;
  }
}

void Encoder::WriteBlob(std::span<const std::uint8_t> bytes, bool aligned) {
  if (aligned) AlignBlob(bytes.size());
  builder_->Blob(bytes.data(), bytes.size());
}

void Encoder::WriteBlobFrom(std::size_t len, const std::function<void(const StreamWriter::Put&)>& fill,
                            bool aligned) {
  if (aligned) AlignBlob(len);
  builder_->BlobFrom(len, fill);
}

// ----- Decoder ---------------------------------------------------------------------------------

common::Status Decoder::Enter() {
  // The depth is restored here because DecodeValue returns before setting up its Leave guard when
  // Enter fails.
  if (++depth_ > kMaxDepth) {
    --depth_;
    return common::Error("corrupted or truncated data: values nested too deeply", ErrCorrupted());
  }
  return common::OkStatus();
}

// ----- Messages --------------------------------------------------------------------------------

namespace detail {

common::Error FieldError(const std::type_info& record, const char* field, const common::Error& cause) {
  // Each enclosing record adds its own prefix, so a nested failure reads as a path, outermost
  // record first, followed by the cause's message.
  return common::Error(TypeName(record) + "." + field + ": " + cause.message(), cause);
}

common::Error NoFieldsMatched(const std::type_info& record) {
  // Reached when a stored map has fields but none of the type's names, as when the data holds some
  // other record.
  return common::Error("type mismatch: the stored record shares no field with " + TypeName(record));
}

common::Error KindError(const std::type_info& type, const Value& v) {
  return common::Error("type mismatch: expected " + TypeName(type) + ", found " + std::string(v.KindName()));
}

common::Status EncodeUnregistered(const std::type_info& dynamic, const std::type_info& base) {
  return common::Error("type " + TypeName(dynamic) + " is not registered for fields of type " + TypeName(base));
}

common::Error DecodeUnregistered(std::string_view name, const std::type_info& base) {
  return common::Error("stored type " + common::Quote(name) + " is not registered for fields of type " +
                       TypeName(base));
}

}  // namespace detail

}  // namespace mirel::nn::codec
