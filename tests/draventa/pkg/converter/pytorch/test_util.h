// Helpers shared by the checkpoint tests.
#pragma once

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

namespace draventa::converter::pytorch::testing {

inline std::string Fixture(const std::string& name) {
  return std::string(KESTRUNE_SOURCE_DIR) + "/tests/draventa/pkg/converter/pytorch/testdata/" + name;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A pickle that rebuilds one shared value many times: a tuple (a list when `list`) of `items`
// copies of `item` (MARK, the item's opcodes, then DUPs; None by default) memoised at 0, the
// global `global` ("module\nname") memoised at 1, then `calls` calls of the global on the
// memoised value, each result kept on a list: [t, f(t), f(t), ...].
inline std::string SharedRebuilds(const std::string& global, std::size_t items, std::size_t calls,
                                  bool list = false, const std::string& item = "N") {
  using namespace std::string_literals;
  std::string p = "\x80\x02]((" + item + std::string(items - 1, '2') + (list ? "l" : "t") +
                  "q\x00" "0c"s + global + "\nq\x01" "0h\x00"s;
  for (std::size_t i = 0; i < calls; ++i) p += "h\x01h\x00\x85R"s;
  return p + "e.";
}

}  // namespace draventa::converter::pytorch::testing
