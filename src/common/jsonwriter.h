// A small writer of compact JSON text, shared by the programs' outputs.
//
// Strings are escaped so that the output can sit inside HTML: "<", ">" and "&" become \u003c,
// \u003e and \u0026, U+2028 and U+2029 become \u2028 and \u2029, and every byte that does not start
// a valid UTF-8 sequence becomes \ufffd. Numbers are 64-bit doubles in their shortest round-trip
// form.
//
// The log's records (common/jsonlog.h) escape their strings with the same function, without the
// escapes for HTML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

// Which escapes a JSON string gets beyond those JSON needs: quotes, backslashes and control
// characters, with every byte that does not start a valid UTF-8 sequence as \ufffd.
enum class JsonEscapes : std::uint8_t {
  // Also "<", ">", "&", U+2028 and U+2029, for text that may sit inside HTML or JavaScript: the
  // programs' outputs.
  kHTMLSafe,
  // Nothing more: the log's records, where "<", ">" and "&" are kept as they are.
  kMinimal,
};

// Appends `text` as a JSON string (with quotes and the escapes chosen).
void AppendJsonString(std::string& out, std::string_view text,
                      JsonEscapes escapes = JsonEscapes::kHTMLSafe);

// Appends `value` in the shortest decimal form that reads back as the same double: plain notation
// when it is 0 or its magnitude lies in [1e-6, 1e21), otherwise exponent notation with a sign and
// no leading zeros in the exponent (1.5e-7, 1e+21). Returns false, appending nothing, for NaN and
// the infinities, which JSON cannot hold.
bool AppendJsonNumber(std::string& out, double value);

// Builds one JSON document. Commas and the colons between keys and values are placed by the writer;
// the caller only states the structure:
//
//   JsonWriter w;
//   w.BeginArray();
//   w.BeginObject(); w.Key("Title"); w.String("x"); w.EndObject();
//   w.EndArray();
//   ASSIGN_OR_RETURN(std::string text, w.Finish());
//
// Misuse of the structure (a value where a key is due, closing what is not open, finishing an
// unfinished document) is a programming error and stops the program.
class JsonWriter {
 public:
  JsonWriter() = default;

  void BeginArray();
  void EndArray();
  void BeginObject();
  void EndObject();
  // The key of the next member of the open object; keys appear in the order given.
  void Key(std::string_view key);

  void String(std::string_view text);
  // A non-finite value makes Finish fail with "json: unsupported value: NaN" (or +Inf, -Inf).
  void Number(double value);
  void Int(std::int64_t value);
  void Bool(bool value);
  void Null();

  // The finished document, or the first unsupported value met.
  Result<std::string> Finish() const;

 private:
  enum class Frame : std::uint8_t { kArray, kObject };
  // Writes the separator due before a value and checks that a value may come here.
  void BeforeValue();
  void Push(Frame frame, char open);
  void Pop(Frame frame, char close);

  std::string out_;
  struct Open {
    Frame frame;
    bool empty;
  };
  std::vector<Open> stack_;
  bool key_pending_ = false;
  bool done_ = false;
  std::string bad_value_;
};

}  // namespace common
