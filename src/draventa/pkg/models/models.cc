#include "draventa/pkg/models/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/paths.h"
#include "common/strings.h"
#include "nlohmann/json.hpp"

namespace draventa::models {
namespace {

using common::PathError;
using common::EqualFoldASCII;

// No model's configuration comes near this size; a larger file is not one, and holding it whole
// could take all the memory there is.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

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
  bool boolean(bool) override { return Value("bool"); }
  bool number_integer(number_integer_t) override { return Value("number"); }
  bool number_unsigned(number_unsigned_t) override { return Value("number"); }
  bool number_float(number_float_t, const string_t&) override { return Value("number"); }
  bool string(string_t& value) override {
    if (depth_ == 1 && in_object_ && key_matches_) {
      config.ModelType = value;
      key_matches_ = false;
      return true;
    }
    return Value("string");
  }
  bool binary(binary_t&) override { return Value("binary"); }
  bool start_object(std::size_t) override {
    Value("object");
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
    Value("array");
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
  // A value other than the model type's own text: at the top it must be an object; under
  // "model_type" only a text or null fits.
  bool Value(const char* kind) {
    if (depth_ == 0 && kind != nullptr && std::strcmp(kind, "object") != 0) top_not_object = true;
    if (depth_ == 1 && in_object_ && key_matches_) {
      key_matches_ = false;
      if (kind != nullptr && type_error.empty()) {
        type_error = common::Sprintf("cannot read %s into \"model_type\" of type text", kind);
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

  // Without waiting for a writer, should the name be that of a pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return common::Error::Wrap("error opening config file " + quoted,
                               PathError("open", path, errno));
  }
  std::string content;
  char buf[65536];
  std::optional<common::Error> failure;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = common::Error::Wrap("error parsing JSON config file " + quoted,
                                    PathError("read", path, errno));
      break;
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      failure =
          common::Error::Wrap("error parsing JSON config file " + quoted,
                              common::Error(common::Sprintf("the file holds more than %zu MiB",
                                                            kMaxConfigBytes >> 20)));
      break;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && !failure) {
    return common::Error::Wrap("error closing config file " + quoted,
                               PathError("close", path, errno));
  }
  if (failure) return *failure;

  ConfigReader reader;
  bool ok = nlohmann::json::sax_parse(content, &reader, nlohmann::json::input_format_t::json,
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
