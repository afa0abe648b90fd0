#include "sentences/storage.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "common/strings.h"
#include "sentences/text.h"

namespace sentences {

void SetString::Set(std::string_view text, std::int64_t value) {
  auto it = table_.find(text);
  if (it != table_.end()) {
    it->second = value;
  } else {
    table_.emplace(std::string(text), value);
  }
}

void SetString::Remove(std::string_view text) {
  auto it = table_.find(text);
  if (it != table_.end()) table_.erase(it);
}

std::int64_t SetString::Get(std::string_view text) const {
  auto it = table_.find(text);
  return it == table_.end() ? 0 : it->second;
}

std::vector<std::string> SetString::Array() const {
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& [text, value] : table_) out.push_back(text);
  return out;
}

bool Storage::IsAbbr(std::initializer_list<std::string_view> texts) const {
  for (std::string_view text : texts) {
    if (AbbrevTypes.Has(text)) return true;
  }
  return false;
}

namespace {

using Json = nlohmann::json;

// True when `key` equals the ASCII `name` under Unicode simple case folding.
bool EqualFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char c : name) {
    if (i >= key.size()) return false;
    const DecodedRune r = DecodeRune(key, i);
    if (r.rune == kReplacementChar && r.width == 1) return false;
    const auto folded = static_cast<char32_t>(
        utf8proc_tolower(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.rune))));
    const char want = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    if (folded != static_cast<char32_t>(static_cast<unsigned char>(want))) return false;
    i += r.width;
  }
  return i == key.size();
}

// Reads the parameter object event by event, straight into the tables. A value of the wrong kind
// is remembered and skipped, so that a later syntax error still takes precedence, as the whole
// input must be valid JSON before its contents count.
class TrainingReader final : public nlohmann::json_sax<Json> {
 public:
  explicit TrainingReader(Storage& storage)
      : fields_{{{"AbbrevTypes", &storage.AbbrevTypes},
                 {"Collocations", &storage.Collocations},
                 {"SentStarters", &storage.SentStarters},
                 {"OrthoContext", &storage.OrthoContext}}} {}

  const std::optional<std::string>& type_error() const { return type_error_; }
  const std::optional<std::string>& syntax_error() const { return syntax_error_; }

  bool null() override {
    if (Skipping()) return true;
    if (depth_ == 2) table_->Set(entry_, 0);
    return true;  // null leaves the whole object or a table as it is
  }
  bool boolean(bool value) override { return Scalar(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override {
    if (Skipping()) return true;
    if (depth_ == 2) {
      table_->Set(entry_, value);
      return true;
    }
    return Scalar(std::to_string(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (Skipping()) return true;
    if (depth_ == 2) {
      if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
        TypeError(std::to_string(value), "a whole number within 64 bits");
        return true;
      }
      table_->Set(entry_, static_cast<std::int64_t>(value));
      return true;
    }
    return Scalar(std::to_string(value));
  }
  bool number_float(number_float_t, const string_t& text) override { return Scalar(text); }
  bool string(string_t&) override { return Scalar("a string"); }
  bool binary(binary_t&) override { return Scalar("binary data"); }

  bool start_object(std::size_t) override {
    if (Skipping()) {
      ++depth_;
      return true;
    }
    if (depth_ == 1) {
      if (field_ == nullptr) {
        StartSkip();
        return true;
      }
      table_ = field_;
    } else if (depth_ == 2) {
      TypeError("an object");
      StartSkip();
      return true;
    }
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (Skipping()) {
      ++depth_;
      return true;
    }
    if (depth_ != 1 || field_ != nullptr) TypeError("an array");
    StartSkip();
    return true;
  }
  bool end_object() override { return End(); }
  bool end_array() override { return End(); }

  bool key(string_t& key) override {
    if (Skipping()) return true;
    if (depth_ == 1) {
      field_ = Field(key);
    } else {
      entry_ = std::move(key);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string message = ex.what();
    if (!message.empty() && message.front() == '[') {
      const std::size_t close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    syntax_error_ = "json: " + message;
    return false;
  }

 private:
  bool Skipping() const { return skip_until_ >= 0; }
  void StartSkip() {
    skip_until_ = depth_;
    ++depth_;
  }
  bool End() {
    --depth_;
    if (Skipping()) {
      if (depth_ == skip_until_) skip_until_ = -1;
      return true;
    }
    if (depth_ == 1) table_ = nullptr;
    return true;
  }

  // A value that is not a container, in the words of the messages.
  bool Scalar(const std::string& value) {
    if (Skipping()) return true;
    if (depth_ == 0 || depth_ == 2 || field_ != nullptr) TypeError(value);
    return true;
  }

  // Remembers the first value of the wrong kind: `value` in the words of the messages ("a string",
  // "an array", "true", "1.5", ...). An entry of a table takes a whole number, anything else an
  // object, unless `expected` says otherwise.
  void TypeError(const std::string& value, const char* expected = nullptr) {
    if (type_error_) return;
    if (depth_ == 0) {
      type_error_ = "the sentence parameters are " + value + " where an object is expected";
      return;
    }
    std::string place = common::Quote(depth_ == 1 ? FieldName(field_) : FieldName(table_));
    if (depth_ != 1) place += " entry " + common::Quote(entry_);
    if (expected == nullptr) expected = depth_ == 1 ? "an object" : "a whole number";
    type_error_ = place + " is " + value + " where " + expected + " is expected";
  }

  const char* FieldName(const SetString* table) const {
    for (const auto& [name, field] : fields_) {
      if (field == table) return name;
    }
    return "?";
  }

  SetString* Field(std::string_view key) const {
    for (const auto& [name, field] : fields_) {
      if (key == name) return field;
    }
    for (const auto& [name, field] : fields_) {
      if (EqualFold(key, name)) return field;
    }
    return nullptr;
  }

  std::array<std::pair<const char*, SetString*>, 4> fields_;
  int depth_ = 0;               // open containers
  int skip_until_ = -1;         // when skipping a value: the depth at which skipping ends
  SetString* field_ = nullptr;  // table named by the last key of the top object
  SetString* table_ = nullptr;  // table being filled
  std::string entry_;           // last key inside a table
  std::optional<std::string> type_error_;
  std::optional<std::string> syntax_error_;
};

}  // namespace

common::Result<Storage> LoadTraining(std::string_view json) {
  Storage storage;
  TrainingReader reader(storage);
  const bool ok = Json::sax_parse(json.begin(), json.end(), &reader);
  if (!ok || reader.syntax_error()) {
    return common::Error(reader.syntax_error().value_or("json: invalid input"));
  }
  if (reader.type_error()) return common::Error(*reader.type_error());
  return storage;
}

}  // namespace sentences
