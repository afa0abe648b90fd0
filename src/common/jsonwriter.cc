/*
 * Turns values into compact JSON text. AppendJsonString and AppendJsonNumber encode single values.
 * JsonWriter keeps a stack of open arrays and objects, each flagged while it has no members yet,
 * and sends every value through BeforeValue, which places commas and checks that an object has a
 * key waiting. The document is done once its outermost value is complete, whether that is a closed
 * container or a bare scalar, and any later value panics. Non-finite numbers are written as null
 * and remembered, so that Finish fails on the first one.
 */
#include "common/jsonwriter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/fatal.h"
#include "common/utf8.h"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Bytes that need no escape are collected into a run from start to i and copied by one append in
// flush; every escape first flushes the run before it, then moves start past the escaped bytes.
void AppendJsonString(std::string& out, std::string_view text, JsonEscapes escapes) {
  const bool html = escapes == JsonEscapes::kHTMLSafe;
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.substr(start, i - start)); };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'))) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    // c is at least 0x80 here. n is the length of a valid sequence starting at i, or 0; a failing
    // byte is replaced on its own and the scan goes on at the next byte.
    const std::size_t n = ValidSequenceLength(text.substr(i));
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
    if (html && n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // Masking the low bit of the third byte matches both A8 and A9 in one test; the byte itself
      // then picks the escape.
      flush();
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  // Copies the run left after the last escape.
  flush();
  out.push_back('"');
}

bool AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back as the same
  // double, e.g. 1234.5 as "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc()) Panic("json: cannot format a number");
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string_view sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  // e is 1 when there is no fraction ("1e+20"), so only longer forms have digits after the point
  // to collect.
  if (e > 1) digits.append(sci.substr(2, e - 2));  // skip the decimal point
  // atoi reads the exponent's own sign: "+03" gives 3, "-07" gives -7.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  out.append(sign);
  const double mag = std::fabs(value);
  // Zero comes out of to_chars as "0e+00" and takes the plain branch as "0"; -0.0 keeps its sign
  // and gives "-0".
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(exp < 0 ? -exp : exp);
    return true;
  }
  // Plain notation: the decimal point goes after digit number exp+1.
  const int ndigits = static_cast<int>(digits.size());
  // 0.00125 is "1.25e-03": exp -3, so "0." then two zeros then "125".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= ndigits) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - ndigits), '0');
  } else {
    // 1234.5: digits "12345" and exp 3, so "1234", the point, then "5".
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
  return true;
}

// Inside an object, Key has already written the comma, so only the waiting key is used up. In an
// array, a comma goes before every element but the first. At the top level, nothing is written.
void JsonWriter::BeforeValue() {
  if (done_) Panic("json: value after the end of the document");
  if (stack_.empty()) return;
  Open& top = stack_.back();
  if (top.frame == Frame::kObject) {
    if (!key_pending_) Panic("json: object member without a key");
    key_pending_ = false;
    return;
  }
  if (!top.empty) out_.push_back(',');
  top.empty = false;
}

// An opening bracket is itself a value of the enclosing container, so it gets that container's
// separator and key check first.
void JsonWriter::Push(Frame frame, char open) {
  BeforeValue();
  out_.push_back(open);
  stack_.push_back({frame, true});
}

void JsonWriter::Pop(Frame frame, char close) {
  // A key with no value yet also panics, so an object cannot close on a dangling "k":.
  if (stack_.empty() || stack_.back().frame != frame || key_pending_) {
    Panic("json: closing a value that is not open");
  }
  out_.push_back(close);
  stack_.pop_back();
  if (stack_.empty()) done_ = true;
}

void JsonWriter::BeginArray() { Push(Frame::kArray, '['); }
void JsonWriter::EndArray() { Pop(Frame::kArray, ']'); }
void JsonWriter::BeginObject() { Push(Frame::kObject, '{'); }
void JsonWriter::EndObject() { Pop(Frame::kObject, '}'); }

void JsonWriter::Key(std::string_view key) {
  if (stack_.empty() || stack_.back().frame != Frame::kObject || key_pending_) {
    Panic("json: key outside an object");
  }
  Open& top = stack_.back();
  // The comma is written here and not in BeforeValue, because it must come before the key.
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  AppendJsonString(out_, key);
  out_.push_back(':');
  key_pending_ = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
  if (stack_.empty()) done_ = true;
}

void JsonWriter::Number(double value) {
  BeforeValue();
  if (!AppendJsonNumber(out_, value)) {
    // Only the first unsupported value is kept. Writing null keeps the text well formed even
    // though Finish will fail.
    if (bad_value_.empty()) bad_value_ = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
    out_ += "null";
  }
  if (stack_.empty()) done_ = true;
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  // to_string writes every int64 exactly, which Number cannot do above 2^53.
  out_ += std::to_string(value);
  if (stack_.empty()) done_ = true;
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  if (stack_.empty()) done_ = true;
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  if (stack_.empty()) done_ = true;
}

// Being const, Finish can be called again and returns a copy of the text each time.
Result<std::string> JsonWriter::Finish() const {
  if (!done_) Panic("json: unfinished document");
  if (!bad_value_.empty()) return Error("json: unsupported value: " + bad_value_);
  return out_;
}

}  // namespace common
