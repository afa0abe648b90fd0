#include "draventa/pkg/models/configjson.h"

#include <charconv>
#include <climits>
#include <limits>
#include <sstream>

#include "common/io.h"
#include "common/strings.h"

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

// Whether the first JSON value of `text` nests deeper than kMaxConfigDepth. Reads events only,
// so it holds no tree; a syntax error is left to the parser that follows.
bool TooDeep(std::string_view text) {
  class DepthReader : public nlohmann::json_sax<ConfigJson> {
   public:
    bool too_deep = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return Enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return Leave(); }
    bool start_array(std::size_t) override { return Enter(); }
    bool end_array() override { return Leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }

   private:
    bool Enter() {
      if (++depth_ > kMaxConfigDepth) too_deep = true;
      return !too_deep;
    }
    bool Leave() {
      --depth_;
      return true;
    }
    std::size_t depth_ = 0;
  } reader;
  ConfigJson::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/false);
  return reader.too_deep;
}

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
  return common::ReadFileContent(path);
}

common::Result<ConfigJson> ParseConfigJSON(std::string_view text) {
  if (TooDeep(text)) {
    return common::Error(
        common::Sprintf("json: exceeded max depth of %zu nested values", kMaxConfigDepth));
  }
  ConfigJson j;
  try {
    std::istringstream in{std::string(text)};
    in >> j;  // the first value only
  } catch (const nlohmann::json::exception& e) {
    return common::Error(ParseMessage(e.what()));
  }
  return j;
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
  if (!obj.is_object()) {
    if (key.empty()) {
      return common::Error("the file holds " + ValueWords(obj) + " where an object is expected");
    }
    return KindError(obj, ConfigPlace::Field(key), "an object");
  }
  for (const auto& [key, value] : obj.items()) {
    const ConfigField* field = nullptr;
    for (const ConfigField& f : fields) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const ConfigField& f : fields) {
        if (common::EqualFoldASCII(f.key, key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr || value.is_null()) continue;
    RETURN_IF_ERROR(field->set(value));
    if (seen != nullptr) seen->push_back(field->key);
  }
  return common::OkStatus();
}

}  // namespace draventa::models
