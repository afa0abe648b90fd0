// Reading a model family's JSON configuration ("config.json", "tokenizer_config.json") into its
// record: the file bounded in size (kMaxConfigBytes), the first JSON value of the text built as a
// tree in time proportional to the text, its nesting bounded, and the members of an object stored
// into named fields. A value of the wrong kind is named by its key and by what the field takes:
// "\"vocab_size\" is a string where a whole number is expected". The callers name the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace draventa::models {

using ConfigJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that a configuration may hold. Real files nest a few
// levels; the limit keeps every walk over a stored value far from the stack's end.
inline constexpr std::size_t kMaxConfigDepth = 512;

// The whole content of the configuration file at `path`, which must be a regular file of at most
// kMaxConfigBytes (common::ReadFileContent; errors: "open <path>: ...", "read <path>: ...", e.g.
// "read <path>: not a regular file", "read <path>: larger than 16777216 bytes").
common::Result<std::string> ReadConfigFile(const std::string& path);

// The first JSON value of `text`; what follows it is not examined. Nesting deeper than
// kMaxConfigDepth is "the file nests arrays and objects deeper than 512 levels", found before the
// deeper value is built; a syntax error is the parser's message without its tag. Time and memory
// grow in proportion to the text (n log n in the members of an object: no member is looked up
// while the tree is built).
common::Result<ConfigJson> ParseConfigJSON(std::string_view text);

// Where a value sits in a configuration, as the messages name it: a field of the record (its key
// in double quotes), an item of a list ("\"bad_words_ids\"[0]") or the value under a key of an
// object ("\"label2id\" entry \"x\""). The text is made only for a message; the outer place and
// the key must outlive the place.
class ConfigPlace {
 public:
  static ConfigPlace Field(std::string_view key) { return ConfigPlace(nullptr, key, false, 0); }
  static ConfigPlace Item(const ConfigPlace& list, std::size_t index) {
    return ConfigPlace(&list, {}, true, index);
  }
  static ConfigPlace Entry(const ConfigPlace& object, std::string_view key) {
    return ConfigPlace(&object, key, false, 0);
  }

  std::string Text() const;

 private:
  ConfigPlace(const ConfigPlace* outer, std::string_view key, bool item, std::size_t index)
      : outer_(outer), key_(key), item_(item), index_(index) {}

  const ConfigPlace* outer_;  // null for a field
  std::string_view key_;      // the field's key or the entry's key
  bool item_;                 // an item of the list `outer_`
  std::size_t index_;         // the item's position
};

// A JSON value in the words of the messages: "null", "true", "false", "a string", "an array",
// "an object", or the number itself ("3", "1000.0").
std::string ValueWords(const ConfigJson& v);

// "<place> is <value> where <expected> is expected", e.g. "\"vocab_size\" is a string where a
// whole number is expected".
common::Error KindError(const ConfigJson& v, const ConfigPlace& at, std::string_view expected);

// Stores a non-null value at `at` into `out`; a value of another kind, or a number that `out`
// cannot hold exactly, is the KindError of what `out` takes: "true or false", "a string",
// "a number", "a whole number" (and "a whole number within 32 bits" or "... 64 bits" for a whole
// number out of range), "an array", "an object". Null items of a list or a map become empty
// (zero) values.
common::Status Get(const ConfigJson& v, const ConfigPlace& at, bool& out);
common::Status Get(const ConfigJson& v, const ConfigPlace& at, std::string& out);
common::Status Get(const ConfigJson& v, const ConfigPlace& at, double& out);
common::Status Get(const ConfigJson& v, const ConfigPlace& at, int& out);
common::Status Get(const ConfigJson& v, const ConfigPlace& at, std::int64_t& out);
// The keys must be decimal integers within 32 bits ("\"<key>\" key \"x\" is not a whole number"
// otherwise).
common::Status Get(const ConfigJson& v, const ConfigPlace& at, std::map<int, std::string>& out);

template <class T>
common::Status Get(const ConfigJson& v, const ConfigPlace& at, std::vector<T>& out) {
  if (!v.is_array()) return KindError(v, at, "an array");
  std::vector<T> list;
  list.reserve(v.size());
  for (const ConfigJson& e : v) {
    T item{};
    if (!e.is_null()) RETURN_IF_ERROR(Get(e, ConfigPlace::Item(at, list.size()), item));
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return common::OkStatus();
}

// Keys already in `out` that the object does not name stay.
template <class T>
common::Status Get(const ConfigJson& v, const ConfigPlace& at, std::map<std::string, T>& out) {
  if (!v.is_object()) return KindError(v, at, "an object");
  for (const auto& [k, e] : v.items()) {
    T item{};
    if (!e.is_null()) RETURN_IF_ERROR(Get(e, ConfigPlace::Entry(at, k), item));
    out[k] = std::move(item);
  }
  return common::OkStatus();
}

// The value of the field `key` stored into `out`, as above.
template <class T>
common::Status Get(const ConfigJson& v, std::string_view key, T& out) {
  return Get(v, ConfigPlace::Field(key), out);
}

// One field of a record: its key and how a non-null value is stored into it, given the value's
// place for the messages (a field of the whole configuration, or an entry of the object that
// DecodeObject reads). A setter that takes the value alone names the place itself.
struct ConfigField {
  using Setter = std::function<common::Status(const ConfigJson&, const ConfigPlace&)>;

  ConfigField(std::string_view key, Setter set_at) : key(key), set(std::move(set_at)) {}
  ConfigField(std::string_view key, std::function<common::Status(const ConfigJson&)> set_value)
      : key(key),
        set([set_value = std::move(set_value)](const ConfigJson& v, const ConfigPlace&) {
          return set_value(v);
        }) {}

  std::string_view key;
  Setter set;
};

// The field `key` stored into `out` through Get.
template <class T>
ConfigField FieldOf(std::string_view key, T& out) {
  return ConfigField{key, ConfigField::Setter([&out](const ConfigJson& v, const ConfigPlace& at) {
                       return Get(v, at, out);
                     })};
}

// Stores the members of a JSON object into the fields: each key goes to the field of the same
// name or, failing that, to the first field whose name matches without regard to ASCII case;
// later keys override earlier ones; null leaves a field unchanged; keys without a field are
// ignored. A null object stores nothing; a value of another kind is an error: "the file holds
// <value> where an object is expected" when `key` is empty (the whole configuration), else the
// KindError of the field `key`. The members of the whole configuration are named as fields
// ("\"vocab_size\""), those of the object under `key` as its entries ("\"Draventa\" entry
// \"training\""). When `seen` is given, the keys of the fields that received a value are appended
// to it. The time grows with the number of members times the number of fields.
common::Status DecodeObject(const ConfigJson& obj, std::string_view key,
                            const std::vector<ConfigField>& fields,
                            std::vector<std::string_view>* seen = nullptr);

}  // namespace draventa::models
