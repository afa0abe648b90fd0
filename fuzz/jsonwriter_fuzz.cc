// The JSON writer: any bytes, as strings, keys and numbers in any structure, give a document that
// a JSON parser accepts; a string reads back as the bytes written when they are valid UTF-8 (an
// invalid byte reads back as U+FFFD), and the same with the log's minimal escapes; a finite number
// reads back as the same double.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonwriter.h"
#include "nlohmann/json.hpp"
#include "check.h"

namespace {

// Whether `s` is well-formed UTF-8 (no surrogates, nothing above U+10FFFF, no overlong forms).
bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Reads the input as a little program for the writer.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  std::uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
  std::string_view Text() {
    const std::size_t want = Byte();
    const std::size_t n = std::min<std::size_t>(want, static_cast<std::size_t>(end_ - p_));
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  double Double() {
    std::uint8_t b[8] = {};
    for (std::uint8_t& x : b) x = Byte();
    double d;
    std::memcpy(&d, b, 8);
    return d;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every byte string as one JSON string.
  {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string out;
    common::AppendJsonString(out, text);
    nlohmann::json parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(parsed.is_string());
    if (ValidUtf8(text)) FUZZ_CHECK(parsed.get_ref<const std::string&>() == text);
    FUZZ_CHECK(out.find('<') == std::string::npos && out.find('>') == std::string::npos &&
          out.find('&') == std::string::npos);
    // The log's form reads back as the same string.
    std::string minimal;
    common::AppendJsonString(minimal, text, common::JsonEscapes::kMinimal);
    const nlohmann::json reread = nlohmann::json::parse(minimal, nullptr, false);
    FUZZ_CHECK(reread.is_string() && reread == parsed);
  }
  // The leading bytes as a number.
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, 8);
    std::string out;
    const bool ok = common::AppendJsonNumber(out, d);
    FUZZ_CHECK(ok == std::isfinite(d));
    if (ok) {
      nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
      FUZZ_CHECK(parsed.is_number());
      FUZZ_CHECK(std::strtod(out.c_str(), nullptr) == d);
    }
  }
  // A document whose structure the input chooses.
  Reader in(data, size);
  common::JsonWriter w;
  struct Level {
    bool object;
  };
  std::vector<Level> open;
  bool top_written = false;
  bool non_finite = false;
  int steps = 0;
  while (!in.done() && steps++ < 4096) {
    const std::uint8_t op = in.Byte() % 9;
    const bool in_object = !open.empty() && open.back().object;
    if (open.empty() && top_written) break;
    if (in_object) w.Key(in.Text());
    switch (op) {
      case 0:
        w.BeginArray();
        open.push_back({false});
        continue;
      case 1:
        w.BeginObject();
        open.push_back({true});
        continue;
      case 2: w.String(in.Text()); break;
      case 3: {
        const double d = in.Double();
        if (!std::isfinite(d)) non_finite = true;
        w.Number(d);
        break;
      }
      case 4: {
        std::int64_t v = 0;
        for (int k = 0; k < 8; ++k) v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << 8 | in.Byte());
        w.Int(v);
        break;
      }
      case 5: w.Bool(in.Byte() & 1); break;
      case 6: w.Null(); break;
      default:
        // Closes the innermost container; in an object the key written above gets a null.
        if (open.empty()) {
          w.Null();
          break;
        }
        if (in_object) w.Null();
        if (open.back().object) {
          w.EndObject();
        } else {
          w.EndArray();
        }
        open.pop_back();
        break;
    }
    if (open.empty()) top_written = true;
  }
  if (!top_written && open.empty()) w.Null();
  while (!open.empty()) {
    if (open.back().object) {
      w.EndObject();
    } else {
      w.EndArray();
    }
    open.pop_back();
  }
  common::Result<std::string> text = w.Finish();
  FUZZ_CHECK(text.ok() != non_finite);
  if (text.ok()) FUZZ_CHECK(nlohmann::json::accept(*text));
  return 0;
}
