// URL references: parsing, the canonical text form, and query-component escaping.
//
// A reference is split into scheme, opaque part, user information, host, path, query and fragment.
// Parsing unescapes the path and fragment but remembers their original spelling, so that the text
// form gives back a well-formed input unchanged and escapes only what needs escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvane::helpers {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string opaque;  // the rest of "scheme:rest" when rest does not start with "/"
  struct User {
    std::string name;
    std::optional<std::string> password;
  };
  std::optional<User> user;
  std::string host;       // host or host:port, unescaped
  std::string path;       // unescaped
  std::string raw_path;   // the original spelling of the path when it differs from the default
  bool omit_host = false;     // "scheme:/path": no authority at all
  bool force_query = false;   // a "?" with nothing after it
  std::string raw_query;      // without "?", kept exactly as given
  std::string fragment;       // unescaped, without "#"
  std::string raw_fragment;

  // Parses a URL reference (absolute or relative). The empty text gives the empty reference.
  static common::Result<Url> Parse(std::string_view text);

  // The text form: a parsed well-formed reference gives back its input.
  std::string String() const;

  // The path in its escaped form.
  std::string EscapedPath() const;
};

// Escapes a text for use as one query component: ASCII letters, digits and "-", "_", ".", "~" are
// kept, a blank becomes "+", every other byte "%XX" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

}  // namespace skelvane::helpers
