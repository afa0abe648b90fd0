#include "draventa/pkg/models/models.h"

#include "common/io.h"
#include "common/paths.h"
#include "common/strings.h"
#include "nlohmann/json.hpp"

namespace draventa::models {
namespace {

using common::EqualFoldASCII;

// Reads "model_type" from the top-level object and skips everything else, so the configuration
// is never held as a whole tree.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  CommonModelConfig config;
  std::string type_error;  // first value of the wrong kind, if any
  bool top_null = false;
  bool top_not_object = false;

  bool null() override {
    if (depth_ == 0) top_null = true;
    return Value(nullptr);
  }
  bool boolean(bool value) override { return Value(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override {
    return Value(std::to_string(value).c_str());
  }
  bool number_unsigned(number_unsigned_t value) override {
    return Value(std::to_string(value).c_str());
  }
  bool number_float(number_float_t, const string_t& text) override { return Value(text.c_str()); }
  bool string(string_t& value) override {
    if (depth_ == 1 && in_object_ && key_matches_) {
      config.ModelType = value;
      key_matches_ = false;
      return true;
    }
    return Value("a string");
  }
  bool binary(binary_t&) override { return Value("binary data"); }
  bool start_object(std::size_t) override {
    Value(kObject);
    if (depth_ == 0) in_object_ = true;
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ == 1) {
      // Keys are matched exactly first, then without regard to case; there is only one field.
      key_matches_ = key == "model_type" || EqualFoldASCII(key, "model_type");
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    Value("an array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  static constexpr const char* kObject = "an object";

  // A value other than the model type's own text, in the words of the messages (null for null):
  // at the top it must be an object; under "model_type" only a text or null fits.
  bool Value(const char* words) {
    if (depth_ == 0 && words != nullptr && words != kObject) top_not_object = true;
    if (depth_ == 1 && in_object_ && key_matches_) {
      key_matches_ = false;
      if (words != nullptr && type_error.empty()) {
        type_error = std::string("\"model_type\" is ") + words + " where a string is expected";
      }
    }
    return true;
  }

  int depth_ = 0;
  bool in_object_ = false;
  bool key_matches_ = false;
  std::string error_;
};

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string ParseMessage(std::string message) {
  if (message.starts_with("[json.exception.")) {
    size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

}  // namespace

common::Error ModelFileError(const std::string& path, const common::Error& cause) {
  const std::string quoted = common::Quote(path);
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string message;
  if (cause.message().find(path) == std::string::npos) message = quoted + ": ";
  message += cause.message();
  message += " (removing the model folder " + common::Quote(folder) + " fetches its files again)";
  return common::Error(std::move(message), cause);
}

common::Result<CommonModelConfig> ReadCommonModelConfig(const std::string& model_path,
                                                        const std::string& file_name) {
  const std::string path =
      common::JoinPath(model_path, file_name.empty() ? "config.json" : file_name);
  const std::string quoted = common::Quote(path);

  // A refusal of what the file is carries its reason alone as the cause; the file is named here.
  const auto reason = [](const common::Error& e) { return e.cause().value_or(e); };
  int open_errno = 0;
  common::Result<common::InputFile> file = common::InputFile::Open(path, &open_errno);
  if (!file.ok()) {
    if (open_errno != 0) {
      return common::Error::Wrap("error opening config file " + quoted, file.error());
    }
    return common::Error::Wrap("error parsing JSON config file " + quoted, reason(file.error()));
  }
  common::Result<std::string> content = file->ReadAll(kMaxConfigBytes);
  const common::Status closed = file->Close();
  if (!content.ok()) {
    return common::Error::Wrap("error parsing JSON config file " + quoted, reason(content.error()));
  }
  if (!closed.ok()) {
    return common::Error::Wrap("error closing config file " + quoted, closed.error());
  }

  ConfigReader reader;
  bool ok = nlohmann::json::sax_parse(*content, &reader, nlohmann::json::input_format_t::json,
                                      /*strict=*/false);
  std::string cause;
  if (!ok) {
    cause = ParseMessage(reader.error());
  } else if (reader.top_null) {
    cause = "the file holds null, not an object";
  } else if (reader.top_not_object) {
    cause = "the file holds no JSON object";
  } else if (!reader.type_error.empty()) {
    cause = reader.type_error;
  }
  if (!cause.empty()) {
    return common::Error::Wrap("error parsing JSON config file " + quoted, common::Error(cause));
  }
  return reader.config;
}

}  // namespace draventa::models
