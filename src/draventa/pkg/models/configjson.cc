#include "draventa/pkg/models/configjson.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "common/io.h"
#include "common/strings.h"
#include "draventa/pkg/models/models.h"

namespace draventa::models {
namespace {

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string ParseMessage(std::string message) {
  if (message.starts_with("[json.exception.")) {
    const std::size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

// Builds the tree of the first JSON value of a text from the parser's events. The parser's own
// tree searches an object's keys on every insert, which takes time growing with the square of
// their number; here the members are appended as they come, and each object, once closed, is
// checked for repeated keys by sorting their positions (n log n in its members). The tree is the
// same: keys in file order, a repeated key where it first came with the value it last had.
// Nesting deeper than kMaxConfigDepth stops the parse before the deeper value is built.
class TreeBuilder final : public nlohmann::json_sax<ConfigJson> {
 public:
  explicit TreeBuilder(ConfigJson& root) : root_(root) {}

  bool too_deep = false;
  std::string error;  // the parser's message, when it stopped at a syntax error

  bool null() override {
    Add(nullptr);
    return true;
  }
  bool boolean(bool v) override {
    Add(v);
    return true;
  }
  bool number_integer(number_integer_t v) override {
    Add(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    Add(v);
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    Add(v);
    return true;
  }
  bool string(string_t& v) override {
    Add(std::move(v));
    return true;
  }
  bool binary(binary_t& v) override {
    Add(std::move(v));
    return true;
  }
  bool start_object(std::size_t) override { return Enter(ConfigJson::value_t::object); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    DropRepeatedKeys(static_cast<Members&>(open_.back()->get_ref<ConfigJson::object_t&>()));
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Enter(ConfigJson::value_t::array); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  using Members = ConfigJson::object_t::Container;

  bool Enter(ConfigJson::value_t kind) {
    if (open_.size() >= kMaxConfigDepth) {
      too_deep = true;
      return false;
    }
    open_.push_back(Add(kind));
    return true;
  }

  // Places a value in the array or object that is open (the root when none is); returns where it
  // is, which stays valid while the value is the last of its parent.
  template <class V>
  ConfigJson* Add(V&& v) {
    if (open_.empty()) {
      root_ = ConfigJson(std::forward<V>(v));
      return &root_;
    }
    ConfigJson& parent = *open_.back();
    if (parent.is_array()) {
      ConfigJson::array_t& items = parent.get_ref<ConfigJson::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    Members& members = parent.get_ref<ConfigJson::object_t&>();
    members.emplace_back(std::move(key_), ConfigJson(std::forward<V>(v)));
    return &members.back().second;
  }

  // Keeps each key once, where it first came, with the value it last had.
  static void DropRepeatedKeys(Members& members) {
    const std::size_t n = members.size();
    if (n < 2) return;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // By key, then by position: each key's positions form one run, in file order.
    std::sort(order.begin(), order.end(), [&members](std::size_t a, std::size_t b) {
      const int c = members[a].first.compare(members[b].first);
      return c != 0 ? c < 0 : a < b;
    });
    const auto same_key = [&members, &order](std::size_t i, std::size_t j) {
      return members[order[i]].first == members[order[j]].first;
    };
    std::size_t kept = 1;
    for (std::size_t i = 1; i < n; ++i) kept += same_key(i - 1, i) ? 0 : 1;
    if (kept == n) return;
    constexpr std::size_t kDropped = static_cast<std::size_t>(-1);
    std::vector<std::size_t> last(n, kDropped);  // for a key's first position: its last position
    for (std::size_t run = 0; run < n;) {
      std::size_t end = run + 1;
      while (end < n && same_key(run, end)) ++end;
      last[order[run]] = order[end - 1];
      run = end;
    }
    Members unique;
    unique.reserve(kept);
    for (std::size_t i = 0; i < n; ++i) {
      if (last[i] != kDropped) {
        unique.emplace_back(members[i].first, std::move(members[last[i]].second));
      }
    }
    members.swap(unique);
  }

  ConfigJson& root_;
  std::vector<ConfigJson*> open_;  // the arrays and objects being filled, outermost first
  std::string key_;                // the key of the object member that comes next
};

// Stores a JSON integer into `out` when `out` holds it exactly.
template <class I>
common::Status GetInt(const ConfigJson& v, const ConfigPlace& at, I& out) {
  if (v.is_number_unsigned()) {
    const std::uint64_t x = v.get<std::uint64_t>();
    if (x <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(x);
      return common::OkStatus();
    }
  } else if (v.is_number_integer()) {
    const std::int64_t x = v.get<std::int64_t>();
    if (x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max()) {
      out = static_cast<I>(x);
      return common::OkStatus();
    }
  }
  if (v.is_number_integer()) {
    return KindError(v, at,
                     common::Sprintf("a whole number within %zu bits", sizeof(I) * CHAR_BIT));
  }
  return KindError(v, at, "a whole number");
}

}  // namespace

common::Result<std::string> ReadConfigFile(const std::string& path) {
  return common::ReadFileContent(path, kMaxConfigBytes);
}

common::Result<ConfigJson> ParseConfigJSON(std::string_view text) {
  ConfigJson j;
  TreeBuilder builder(j);
  if (ConfigJson::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/false)) {
    return j;  // the first value only
  }
  if (builder.too_deep) {
    return common::Error(common::Sprintf("the file nests arrays and objects deeper than %zu levels",
                                         kMaxConfigDepth));
  }
  return common::Error(ParseMessage(builder.error));
}

std::string ConfigPlace::Text() const {
  if (outer_ == nullptr) return common::Quote(key_);
  std::string text = outer_->Text();
  if (item_) {
    text += '[';
    text += std::to_string(index_);
    text += ']';
  } else {
    text += " entry ";
    text += common::Quote(key_);
  }
  return text;
}

std::string ValueWords(const ConfigJson& v) {
  switch (v.type()) {
    case ConfigJson::value_t::null:
      return "null";
    case ConfigJson::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case ConfigJson::value_t::string:
      return "a string";
    case ConfigJson::value_t::array:
      return "an array";
    case ConfigJson::value_t::object:
      return "an object";
    case ConfigJson::value_t::number_integer:
    case ConfigJson::value_t::number_unsigned:
    case ConfigJson::value_t::number_float:
      return v.dump();
    default:
      return "a value";
  }
}

common::Error KindError(const ConfigJson& v, const ConfigPlace& at, std::string_view expected) {
  return common::Error(at.Text() + " is " + ValueWords(v) + " where " + std::string(expected) +
                       " is expected");
}

common::Status Get(const ConfigJson& v, const ConfigPlace& at, bool& out) {
  if (!v.is_boolean()) return KindError(v, at, "true or false");
  out = v.get<bool>();
  return common::OkStatus();
}

common::Status Get(const ConfigJson& v, const ConfigPlace& at, std::string& out) {
  if (!v.is_string()) return KindError(v, at, "a string");
  out = v.get_ref<const std::string&>();
  return common::OkStatus();
}

common::Status Get(const ConfigJson& v, const ConfigPlace& at, double& out) {
  if (!v.is_number()) return KindError(v, at, "a number");
  out = v.get<double>();
  return common::OkStatus();
}

common::Status Get(const ConfigJson& v, const ConfigPlace& at, int& out) {
  return GetInt(v, at, out);
}

common::Status Get(const ConfigJson& v, const ConfigPlace& at, std::int64_t& out) {
  return GetInt(v, at, out);
}

common::Status Get(const ConfigJson& v, const ConfigPlace& at, std::map<int, std::string>& out) {
  if (!v.is_object()) return KindError(v, at, "an object");
  for (const auto& [k, e] : v.items()) {
    int id = 0;
    const auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
    if (ec == std::errc::result_out_of_range) {
      return common::Error(at.Text() + " key " + common::Quote(k) +
                           " is not a whole number within 32 bits");
    }
    if (ec != std::errc() || end != k.data() + k.size()) {
      return common::Error(at.Text() + " key " + common::Quote(k) + " is not a whole number");
    }
    std::string s;
    if (!e.is_null()) RETURN_IF_ERROR(Get(e, ConfigPlace::Entry(at, k), s));
    out[id] = std::move(s);
  }
  return common::OkStatus();
}

common::Status DecodeObject(const ConfigJson& obj, std::string_view key,
                            const std::vector<ConfigField>& fields,
                            std::vector<std::string_view>* seen) {
  if (obj.is_null()) return common::OkStatus();
  const ConfigPlace object = ConfigPlace::Field(key);
  if (!obj.is_object()) {
    if (key.empty()) {
      return common::Error("the file holds " + ValueWords(obj) + " where an object is expected");
    }
    return KindError(obj, object, "an object");
  }
  for (const auto& [name, value] : obj.items()) {
    const ConfigField* field = nullptr;
    for (const ConfigField& f : fields) {
      if (f.key == name) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const ConfigField& f : fields) {
        if (common::EqualFoldASCII(f.key, name)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr || value.is_null()) continue;
    const ConfigPlace at =
        key.empty() ? ConfigPlace::Field(field->key) : ConfigPlace::Entry(object, field->key);
    RETURN_IF_ERROR(field->set(value, at));
    if (seen != nullptr) seen->push_back(field->key);
  }
  return common::OkStatus();
}

}  // namespace draventa::models
