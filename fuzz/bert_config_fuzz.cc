// "config.json" and "tokenizer_config.json": any text gives a configuration or an error in time
// linear in its size, whatever its nesting; what reads as a configuration starts with a JSON value
// (the first value is read, what follows is not examined). The model-type reader takes the same
// file from disk.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "draventa/pkg/models/bert/config.h"
#include "draventa/pkg/models/models.h"
#include "nlohmann/json.hpp"
#include "check.h"

namespace {

// Whether the text starts with one JSON value, nested however deep.
bool StartsWithJson(std::string_view text) {
  struct Sax : nlohmann::json_sax<nlohmann::json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } sax;
  return nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
}

// A folder of this process's own for the model-type reader's file, removed at exit (the text is
// never destroyed, so the exit handler can still read it).
const std::string& Folder() {
  static const std::string* const folder = [] {
    std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    t += "/bert_config_fuzz.XXXXXX";
    FUZZ_CHECK(::mkdtemp(t.data()) != nullptr);
    std::atexit([] {
      ::unlink((*folder + "/config.json").c_str());
      ::rmdir(folder->c_str());
    });
    return new std::string(std::move(t));
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool json = StartsWithJson(text);
  using draventa::models::bert::ConfigFromJSON;
  auto config = ConfigFromJSON<draventa::models::bert::Config>(text);
  FUZZ_CHECK(!config.ok() || json);
  auto tokenizer = ConfigFromJSON<draventa::models::bert::TokenizerConfig>(text);
  FUZZ_CHECK(!tokenizer.ok() || json);

  const std::string path = Folder() + "/config.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto common = draventa::models::ReadCommonModelConfig(Folder(), "config.json");
  FUZZ_CHECK(!common.ok() || json);
  return 0;
}
