// Reading a model family's JSON configuration ("config.json", "tokenizer_config.json") into its
// record: the first JSON value of the text, its nesting bounded before any tree is built, and the
// members of an object stored into named fields. Errors read as the family readers have always
// written them: "json: cannot unmarshal <kind> into field \"<key>\" of type <type>".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace draventa::models {

using ConfigJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that a configuration may hold. Real files nest a few
// levels; the limit keeps every walk over a stored value far from the stack's end.
inline constexpr std::size_t kMaxConfigDepth = 512;

// The whole content of the file at `path` (errors: "open <path>: ...", "read <path>: ...").
common::Result<std::string> ReadConfigFile(const std::string& path);

// The first JSON value of `text`; what follows it is not examined. Nesting deeper than
// kMaxConfigDepth is "json: exceeded max depth of 512 nested values", found from parse events
// alone before the value is built; a syntax error is the parser's message without its tag.
common::Result<ConfigJson> ParseConfigJSON(std::string_view text);

// The kind of a JSON value as the errors name it: "null", "bool", "string", "array", "object",
// "number".
const char* KindName(const ConfigJson& v);

// "json: cannot unmarshal <kind> into field \"<key>\" of type <type>"; a number is written out
// after its kind.
common::Error KindError(const ConfigJson& v, std::string_view key, std::string_view type);

// Stores a non-null value of field `key` into `out`; a value of another kind, or a number that
// `out` cannot hold exactly, is the KindError of the field's type ("bool", "string", "float64",
// "int", "int64", "[]<T>", "map[string]<T>", "map[int]string"). Null items of a list or a map
// become empty (zero) values.
common::Status Get(const ConfigJson& v, std::string_view key, bool& out);
common::Status Get(const ConfigJson& v, std::string_view key, std::string& out);
common::Status Get(const ConfigJson& v, std::string_view key, double& out);
common::Status Get(const ConfigJson& v, std::string_view key, int& out);
common::Status Get(const ConfigJson& v, std::string_view key, std::int64_t& out);
// The keys must be decimal integers ("json: cannot unmarshal number <key> into Go value of type
// int" otherwise).
common::Status Get(const ConfigJson& v, std::string_view key, std::map<int, std::string>& out);

namespace internal {

template <class T>
struct TypeName;
template <>
struct TypeName<bool> {
  static std::string Get() { return "bool"; }
};
template <>
struct TypeName<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct TypeName<double> {
  static std::string Get() { return "float64"; }
};
template <>
struct TypeName<int> {
  static std::string Get() { return "int"; }
};
template <>
struct TypeName<std::int64_t> {
  static std::string Get() { return "int64"; }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string Get() { return "[]" + TypeName<T>::Get(); }
};
template <class T>
struct TypeName<std::map<std::string, T>> {
  static std::string Get() { return "map[string]" + TypeName<T>::Get(); }
};

}  // namespace internal

template <class T>
common::Status Get(const ConfigJson& v, std::string_view key, std::vector<T>& out) {
  if (!v.is_array()) return KindError(v, key, internal::TypeName<std::vector<T>>::Get());
  std::vector<T> list;
  list.reserve(v.size());
  for (const ConfigJson& e : v) {
    T item{};
    if (!e.is_null()) RETURN_IF_ERROR(Get(e, key, item));
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return common::OkStatus();
}

// Keys already in `out` that the object does not name stay.
template <class T>
common::Status Get(const ConfigJson& v, std::string_view key, std::map<std::string, T>& out) {
  if (!v.is_object()) return KindError(v, key, internal::TypeName<std::map<std::string, T>>::Get());
  for (const auto& [k, e] : v.items()) {
    T item{};
    if (!e.is_null()) RETURN_IF_ERROR(Get(e, key, item));
    out[k] = std::move(item);
  }
  return common::OkStatus();
}

// One field of a record: its key and how a non-null value is stored into it.
struct ConfigField {
  std::string_view key;
  std::function<common::Status(const ConfigJson&)> set;
};

// The field `key` stored into `out` through Get.
template <class T>
ConfigField FieldOf(std::string_view key, T& out) {
  return ConfigField{key, [key, &out](const ConfigJson& v) { return Get(v, key, out); }};
}

// Stores the members of a JSON object into the fields: each key goes to the field of the same
// name or, failing that, to the first field whose name matches without regard to ASCII case;
// later keys override earlier ones; null leaves a field unchanged; keys without a field are
// ignored. A null object stores nothing; a value of another kind is "json: cannot unmarshal
// <kind> into <what>". When `seen` is given, the keys of the fields that received a value are
// appended to it.
common::Status DecodeObject(const ConfigJson& obj, std::string_view what,
                            const std::vector<ConfigField>& fields,
                            std::vector<std::string_view>* seen = nullptr);

}  // namespace draventa::models
