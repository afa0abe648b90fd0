// "config.json" and "tokenizer_config.json": any text gives a configuration or an error in time
// linear in its size, whatever its nesting; what reads as a configuration starts with a JSON value
// (the first value is read, what follows is not examined). The tree that the readers walk is the
// JSON library's own tree of that value (same keys in the same order, a repeated key where it
// first came with its last value, same numbers), or the library's error, unless the nesting
// passes the limit first. The model-type reader takes the same file from disk.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "draventa/pkg/models/bert/config.h"
#include "draventa/pkg/models/configjson.h"
#include "draventa/pkg/models/models.h"
#include "nlohmann/json.hpp"
#include "check.h"

namespace {

// Whether the text starts with one JSON value, and whether its nesting passes the configuration
// limit before any syntax error.
struct Shape {
  bool json = false;
  bool too_deep = false;
};

Shape ShapeOf(std::string_view text) {
  struct Sax : nlohmann::json_sax<nlohmann::json> {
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
    bool Enter() {
      if (++depth > draventa::models::kMaxConfigDepth) too_deep = true;
      return true;
    }
    bool Leave() {
      --depth;
      return true;
    }
    std::size_t depth = 0;
    bool too_deep = false;
  } sax;
  Shape shape;
  shape.json = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json,
                                         /*strict=*/false);
  shape.too_deep = sax.too_deep;
  return shape;
}

// The library's own tree of the first value (its parse of a stream), dumped, or its error without
// the tag.
std::pair<bool, std::string> LibraryTree(std::string_view text) {
  draventa::models::ConfigJson j;
  try {
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    const std::string what = e.what();
    return {false, what.substr(what.find("] ") + 2)};
  }
  return {true, j.dump()};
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
  const Shape shape = ShapeOf(text);
  const bool json = shape.json;

  auto tree = draventa::models::ParseConfigJSON(text);
  if (shape.too_deep) {
    // Refused at the first level past the limit, even when a syntax error follows.
    FUZZ_CHECK(!tree.ok());
    FUZZ_CHECK(tree.error().message() ==
               "the file nests arrays and objects deeper than 512 levels");
  } else {
    const auto [parsed, library] = LibraryTree(text);
    FUZZ_CHECK(tree.ok() == parsed);
    FUZZ_CHECK((tree.ok() ? tree->dump() : tree.error().message()) == library);
  }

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
