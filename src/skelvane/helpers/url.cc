/*
 * Escapes and unescapes URL components under per-component rules, parses references into Url
 * fields and rebuilds their text. Parse cuts off the fragment, and ParseWithoutFragment rejects
 * control bytes, splits off scheme and query, and hands any authority to ParseAuthority and
 * ParseHost. Every component is decoded by Unescape, which checks its whole input before decoding
 * any of it. String reassembles the fields, using raw_path and raw_fragment only when they need no
 * escaping and still decode to the current values.
 */
#include "skelvane/helpers/url.h"

#include <algorithm>
#include <string>

#include "common/strings.h"

namespace skelvane::helpers {
namespace {

// kZone is the IPv6 zone that starts with "%25" inside a bracketed host.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Letters and digits are never escaped, and a byte named in no case below is always escaped, such
// as a blank, "%" or any byte at or above 0x80. "/" stays raw in a path but not in a query
// component, and "?" is escaped in a path.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delimiters, ":" of the port and the brackets of an IPv6 literal belong to the host.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        // Host and zone leave both switches here, so "/", "?" and "@" get escaped.
        default: break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // "a b/c" gives "a+b%2Fc" as a query component and "a%20b/c" as a path.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

common::Result<std::string> Unescape(std::string_view s, Mode mode) {
  // The first pass only validates, so one bad escape fails the whole text; the second pass can
  // then read two hex digits after every "%" without checks.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // For "%4" at the end, i + 2 equals the size and the escape is rejected.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return common::Error("invalid URL escape " + common::Quote(s.substr(i, 3)));
      }
      const std::string_view esc = s.substr(i, 3);
      // In a host, %-escapes may only stand for non-ASCII bytes (or "%25" before an IPv6 zone).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return common::Error("invalid URL escape " + common::Quote(esc));
      }
      if (mode == Mode::kZone) {
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // Bytes above 0x7F may stand raw or escaped, as in the rest of the host: the text form
        // escapes them.
        if (esc != "%25" && v != ' ' && v < 0x80 && ShouldEscape(v, Mode::kHost)) {
          return common::Error("invalid URL escape " + common::Quote(esc));
        }
      }
      i += 3;
    } else {
      // Raw ASCII that the mode would escape, such as a blank or "/", cannot stand in a host.
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return common::Error("invalid character " + common::Quote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// True when `s` needs no further escaping to stand as written in the given part.
bool ValidEncoded(std::string_view s, Mode mode) {
  // The listed characters, "%" among them, pass in every mode, so existing escapes count as
  // encoded; any other character passes only when ShouldEscape keeps it. "/a b" fails in a path,
  // while "/a%20b" passes.
  for (const char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  // A lone ":" passes, as does ":8080", while ":80a" fails.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    // "@" is allowed because ParseAuthority splits at the last one.
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

common::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return common::Error("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return common::Error("invalid port " + common::Quote(colon_port) + " after host");
    }
    // The zone starts at the first "%25" inside the brackets: "[fe80::1%25en0]:8080" splits into
    // "[fe80::1", "%25en0" and "]:8080", which decode and join to "[fe80::1%en0]:8080".
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Mode::kHost));
      ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, close - zone), Mode::kZone));
      ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(close), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return common::Error("invalid port " + common::Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

common::Status ParseAuthority(std::string_view authority, Url& url) {
  // Earlier "@" signs belong to the userinfo; the host is parsed first, so its error wins when
  // both parts are bad.
  const std::size_t at = authority.rfind('@');
  ASSIGN_OR_RETURN(url.host,
                   ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return common::OkStatus();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return common::Error("invalid userinfo");
  Url::User user;
  // "u:@h" gives an empty password, while "u@h" gives none.
  const std::size_t colon = userinfo.find(':');
  ASSIGN_OR_RETURN(user.name, Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
  if (colon != std::string_view::npos) {
    ASSIGN_OR_RETURN(user.password, Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
  }
  url.user = std::move(user);
  return common::OkStatus();
}

// Splits off a leading "scheme:"; a text that cannot start with a scheme has none.
common::Status SplitScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return common::OkStatus();
      continue;
    }
    if (c == ':') {
      if (i == 0) return common::Error("missing protocol scheme");
      scheme.assign(text.substr(0, i));
      for (char& s : scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = text.substr(i + 1);
    }
    return common::OkStatus();
  }
  return common::OkStatus();
}

common::Result<Url> ParseWithoutFragment(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return common::Error("invalid control character in URL");
    }
  }
  Url url;
  // "*" alone sets only the path, and EscapedPath gives it back as "*".
  if (text == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest;
  RETURN_IF_ERROR(SplitScheme(text, url.scheme, rest));

  // The query starts at the first "?" and raw_query is stored without further checks; a bare
  // trailing "?" sets force_query so String writes it again.
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    if (q + 1 == rest.size()) {
      url.force_query = true;
    } else {
      url.raw_query.assign(rest.substr(q + 1));
    }
    rest = rest.substr(0, q);
  }

  const bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    // "mailto:a@b" keeps "a@b" as opaque, which is not parsed further.
    if (!url.scheme.empty()) {
      url.opaque.assign(rest);
      return url;
    }
    // In a relative reference the first segment cannot hold a colon ("a:b" would be a scheme).
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return common::Error("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    RETURN_IF_ERROR(ParseAuthority(authority, url));
  } else if (!url.scheme.empty() && rooted) {
    url.omit_host = true;
  }

  ASSIGN_OR_RETURN(url.path, Unescape(rest, Mode::kPath));
  // "/a%2Fb" decodes to "/a/b", which escapes back to "/a/b", so the original spelling is stored
  // in raw_path.
  if (Escape(url.path, Mode::kPath) != rest) url.raw_path.assign(rest);
  return url;
}

}  // namespace

common::Result<Url> Url::Parse(std::string_view text) {
  const std::size_t hash = text.find('#');
  common::Result<Url> parsed = ParseWithoutFragment(text.substr(0, hash));
  if (!parsed.ok()) {
    return common::Error("parse " + common::Quote(text.substr(0, hash)) + ": " +
                             parsed.error().message(),
                         parsed.error());
  }
  Url url = std::move(parsed).value();
  // A trailing "#" with nothing after it leaves no fragment.
  if (hash == std::string_view::npos || hash + 1 == text.size()) return url;
  const std::string_view frag = text.substr(hash + 1);
  common::Result<std::string> fragment = Unescape(frag, Mode::kFragment);
  if (!fragment.ok()) {
    return common::Error("parse " + common::Quote(text) + ": " + fragment.error().message(),
                         fragment.error());
  }
  url.fragment = std::move(fragment).value();
  if (Escape(url.fragment, Mode::kFragment) != frag) url.raw_fragment.assign(frag);
  return url;
}

std::string Url::EscapedPath() const {
  // Once path is changed after parsing, the raw spelling decodes to something else and is ignored.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    common::Result<std::string> p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || user.has_value()) {
      if (!(omit_host && host.empty() && !user.has_value())) {
        if (!host.empty() || !path.empty() || user.has_value()) {
          out += "//";
          authority = true;
        }
        if (user.has_value()) {
          out += Escape(user->name, Mode::kUserPassword);
          if (user->password.has_value()) {
            out.push_back(':');
            out += Escape(*user->password, Mode::kUserPassword);
          }
          out.push_back('@');
        }
        // Host escaping keeps ":" and brackets raw and writes a zone's "%" as "%25".
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    std::string escaped_path = EscapedPath();
    // Without an authority, a path that starts with "//" would read as one: its second slash is
    // escaped, so that the text names the same path on the same host.
    if (!authority && escaped_path.starts_with("//")) escaped_path.replace(1, 1, "%2F");
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme: the colons of
      // that segment are escaped (a "./" before it would name the same place, but another path).
      const std::size_t first_end = std::min(escaped_path.find('/'), escaped_path.size());
      // Walking backward keeps each lengthening replacement from shifting the positions still to
      // check; "a:b/c" becomes "a%3Ab/c".
      for (std::size_t i = first_end; i-- > 0;) {
        if (escaped_path[i] == ':') escaped_path.replace(i, 1, "%3A");
      }
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    bool raw_ok = false;
    if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
      common::Result<std::string> f = Unescape(raw_fragment, Mode::kFragment);
      raw_ok = f.ok() && *f == fragment;
    }
    out += raw_ok ? raw_fragment : Escape(fragment, Mode::kFragment);
  }
  return out;
}

std::string QueryEscape(std::string_view text) { return Escape(text, Mode::kQueryComponent); }

}  // namespace skelvane::helpers
