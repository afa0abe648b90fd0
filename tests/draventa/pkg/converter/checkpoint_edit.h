// Checkpoint editing for the converter tests: a committed checkpoint is read, tensors are left out,
// and the rest is written back in the legacy layout, each tensor as a one-dimensional tensor of its
// values on a storage of its own (the converters only look at the number and order of the values).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "draventa/pkg/converter/pytorch/params_provider.h"

namespace draventa::converter::test_checkpoints {

using Tensors = std::vector<std::pair<std::string, std::vector<float>>>;

// The 32-bit float tensors of the checkpoint at `path`, under their stored names, in stored order.
inline Tensors ReadTensors(const std::string& path) {
  std::vector<std::pair<std::string, pytorch::Values<float>>> loaded;
  const common::Status s = pytorch::LoadTensors<float>(path, nullptr, loaded);
  EXPECT_TRUE(s.ok()) << s.error().message();
  Tensors out;
  for (auto& [name, values] : loaded) out.emplace_back(name, values.ToVector());
  return out;
}

namespace internal {

inline void AppendLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Protocol 2 opcodes.
inline void Text(std::string& out, std::string_view s) {
  out += 'X';  // BINUNICODE
  AppendLE(out, s.size(), 4);
  out += s;
}
inline void Int(std::string& out, std::int32_t v) {
  out += 'J';  // BININT
  AppendLE(out, static_cast<std::uint32_t>(v), 4);
}
inline void Global(std::string& out, std::string_view module, std::string_view name) {
  out += 'c';
  out += module;
  out += '\n';
  out += name;
  out += '\n';
}

}  // namespace internal

// Writes `tensors` to `path` as a legacy-layout checkpoint whose top object is an ordered
// dictionary in the given order.
inline void WriteLegacyCheckpoint(const std::string& path, const Tensors& tensors) {
  using namespace internal;
  const std::string proto = "\x80\x02";
  std::string out;
  // The magic number 0x1950a86a20f9469cfc6c (LONG1), the protocol version, the system information.
  out += proto + "\x8a\x0a";
  for (unsigned char b : {0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19}) {
    out += static_cast<char>(b);
  }
  out += '.';
  out += proto;
  Int(out, 1001);
  out += '.';
  out += proto + "}.";
  // OrderedDict of name to _rebuild_tensor_v2(storage, 0, (n,), (1,), False, OrderedDict()).
  out += proto;
  Global(out, "collections", "OrderedDict");
  out += ")R(";
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto& [name, values] = tensors[i];
    const auto count = static_cast<std::int32_t>(values.size());
    Text(out, name);
    Global(out, "torch._utils", "_rebuild_tensor_v2");
    out += "((";
    Text(out, "storage");
    Global(out, "torch", "FloatStorage");
    Text(out, std::to_string(i));
    Text(out, "cpu");
    Int(out, count);
    out += "NtQ";  // view metadata None; the persistent id
    Int(out, 0);
    Int(out, count);
    out += '\x85';
    Int(out, 1);
    out += '\x85';
    out += '\x89';  // requires_grad False
    Global(out, "collections", "OrderedDict");
    out += ")RtR";
  }
  out += "u.";
  // The storage keys, then each storage: its element count and its bytes.
  out += proto + "](";
  for (std::size_t i = 0; i < tensors.size(); ++i) Text(out, std::to_string(i));
  out += "e.";
  for (const auto& [name, values] : tensors) {
    AppendLE(out, values.size(), 8);
    const std::size_t at = out.size();
    out.resize(at + values.size() * sizeof(float));
    std::memcpy(out.data() + at, values.data(), values.size() * sizeof(float));
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

// Rewrites the checkpoint at `path` without the tensors of the given stored names (each must be
// there).
inline void DropTensors(const std::string& path, const std::vector<std::string>& names) {
  Tensors tensors = ReadTensors(path);
  for (const std::string& name : names) {
    auto it = std::find_if(tensors.begin(), tensors.end(),
                           [&name](const auto& t) { return t.first == name; });
    ASSERT_NE(it, tensors.end()) << name;
    tensors.erase(it);
  }
  WriteLegacyCheckpoint(path, tensors);
}

}  // namespace draventa::converter::test_checkpoints
