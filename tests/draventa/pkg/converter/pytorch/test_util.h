// Helpers shared by the checkpoint tests.
#pragma once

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

}  // namespace draventa::converter::pytorch::testing
