// The text forms of a dense matrix: the one-line String and the aligned row layout of Format.

#include "mirel/mat/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "mirel/mat/dense.h"

namespace mirel::mat {

namespace {

// The width name used by String and by the record dumps in Format.
template <Width E>
constexpr const char* TypeName() {
  return std::is_same_v<E, float> ? "float32" : "float64";
}

// The sign is always written and the magnitude gets at least two digits: 5 gives "+05" and −12
// gives "-12".
void AppendExponent(std::string& out, int exp) {
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
}

// Shortest round-trip decimal digits of a finite, non-negative float and its decimal exponent
// (value = 0.d1d2... x 10^(exp+1), i.e. exp is the exponent of the first digit).
void ShortestDigits(float v, std::string& digits, int& exp) {
  char buf[48];
  // Scientific format with no precision yields the shortest digits that read back as the same
  // float, for example 2.5f → "2.5e+00", which gives digits "25" and exp 0.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = std::find(buf, res.ptr, 'e');
  digits.clear();
  for (const char* p = buf; p < e; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  const char* exp_begin = e + 1;
  // std::from_chars does not accept a leading '+', so it is skipped here.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, res.ptr, exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Digits d laid out with the decimal exponent exp (of the first digit) and `decimals` digits after
// the point (zeros beyond the digits).
void AppendFixed(std::string& out, const std::string& d, int exp, int decimals) {
  // Integer part.
  if (exp < 0) {
    // Values below 1 get a single 0 as their integer part.
    out += '0';
  } else {
    // Writes the digits up to position exp and pads with zeros once the digits run out: d="25"
    // with exp=2 gives "250".
    for (int i = 0; i <= exp; ++i) {
      out += i < static_cast<int>(d.size()) ? d[i] : '0';
    }
  }
  if (decimals > 0) {
    out += '.';
    for (int i = 1; i <= decimals; ++i) {
      // With d="25" and exp=−2, three decimals read idx −1, 0 and 1, giving "0.025".
      int idx = exp + i;  // digit index of the i-th decimal place
      out += idx >= 0 && idx < static_cast<int>(d.size()) ? d[idx] : '0';
    }
  }
}

// Writes the first digit, `decimals` digits after the point, then the exponent: d="25", exp=6, one
// decimal and 'e' give "2.5e+06".
void AppendScientific(std::string& out, const std::string& d, int exp, int decimals, char letter) {
  out += d[0];
  if (decimals > 0) {
    out += '.';
    for (int i = 1; i <= decimals; ++i) out += i < static_cast<int>(d.size()) ? d[i] : '0';
  }
  out += letter;
  AppendExponent(out, exp);
}

// Writes the integer mantissa, with the implicit bit for normal values, and the binary exponent
// less 150. For 1.0f this is 8388608 and 127−150 = −23, giving "8388608p-23". A zero exponent
// field is treated as 1, with no implicit bit.
void AppendBinaryExponentForm(std::string& out, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const bool neg = (bits >> 31) != 0;
  int exp = static_cast<int>((bits >> 23) & 0xff);
  std::uint64_t mant = bits & ((1u << 23) - 1);
  if (exp == 0) {
    ++exp;
  } else {
    mant |= std::uint64_t{1} << 23;
  }
  exp += -127 - 23;
  if (neg) out += '-';
  out += std::to_string(mant);
  out += 'p';
  // Only non-negative exponents need an explicit '+'; std::to_string already writes the '-'.
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

void AppendHexForm(std::string& out, float v, int prec, char verb) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const bool neg = (bits >> 31) != 0;
  int exp = static_cast<int>((bits >> 23) & 0xff);
  std::uint64_t mant = bits & ((1u << 23) - 1);
  if (exp == 0) {
    ++exp;
  } else {
    mant |= std::uint64_t{1} << 23;
  }
  // After this the exponent is unbiased. Zero gets exponent 0 so that it prints as "0x0p+00".
  exp += -127;
  if (mant == 0) exp = 0;
  // Put the leading 1 (if any) at bit 60.
  mant <<= 60 - 23;
  // Normalizes so that the leading 1 sits at bit 60, lowering the exponent for each shift; this is
  // what moves subnormals into place.
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Rounds to prec hexadecimal digits, half to even. The cut-off bits are moved up below bit 60
  // and compared with half (bit 59); adding the low kept bit breaks a tie toward an odd mantissa.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // A carry into bit 61, as when 0x1.f rounds up, is renormalized by one shift and a higher
    // exponent.
    if ((mant & (std::uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  if (neg) out += '-';
  out += '0';
  out += verb;
  // The digit before the point is 0 only for zero.
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  // Without a precision, hex digits are written until the mantissa runs out: 1.5f gives
  // "0x1.8p+00".
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += verb == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
}

}  // namespace

void AppendFloat32(std::string& out, float v, char verb, int prec) {
  // NaN and infinities are handled before the verb is checked, so even an unknown verb prints
  // "NaN".
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  switch (verb) {
    case 'b':
      AppendBinaryExponentForm(out, v);
      return;
    case 'x':
    case 'X':
      AppendHexForm(out, v, prec, verb);
      return;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      break;
    default:
      out += '%';
      out += verb;
      return;
  }
  // With a precision, the work is handed to snprintf on the float widened to double, which is
  // exact.
  if (prec >= 0) {
    // Builds "%.*" followed by the verb, so that prec is passed as an argument.
    char fmt[8] = {'%', '.', '*', verb, 0};
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, prec, static_cast<double>(v));
    // snprintf returns the full length it needs. A large precision can exceed 512 bytes, in which
    // case the text is formatted again into a buffer of exactly that size.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) {
      out.append(buf, static_cast<std::size_t>(n));
    } else {
      // One extra byte holds the terminator, and the resize then drops it.
      std::string big(static_cast<std::size_t>(n) + 1, '\0');
      std::snprintf(big.data(), big.size(), fmt, prec, static_cast<double>(v));
      big.resize(static_cast<std::size_t>(n));
      out += big;
    }
    return;
  }
  // Shortest digits that read back as the same 32-bit value.
  if (std::signbit(v)) out += '-';
  // Digits are taken from |v| after the sign is written, so −0 prints as "-0".
  std::string d;
  int exp = 0;
  ShortestDigits(std::fabs(v), d, exp);
  const int nd = static_cast<int>(d.size());
  switch (verb) {
    case 'e':
    case 'E':
      AppendScientific(out, d, exp, nd - 1, verb);
      return;
    case 'f':
      // Keeps exactly the digits past the integer part. 2.5 gives d="25", exp=0 and one decimal;
      // 1e6 gives none and prints "1000000".
      AppendFixed(out, d, exp, std::max(nd - (exp + 1), 0));
      return;
    default:  // 'g', 'G'
      // 0.0001 has exp −4 and stays fixed as "0.0001"; 1e−5 gives "1e-05" and 1e6 gives "1e+06".
      if (exp < -4 || exp >= 6) {
        AppendScientific(out, d, exp, nd - 1, verb == 'G' ? 'E' : 'e');
      } else {
        AppendFixed(out, d, exp, std::max(nd - (exp + 1), 0));
      }
      return;
  }
}

template <Width E>
std::string Dense<E>::String() const {
  // Produces a text such as "Matrix|Dense[float32](2×3)[1 2 3 4 5 6]", reading shape_[0] as rows.
  std::string out = "Matrix|Dense[";
  out += TypeName<E>();
  out += "](";
  out += std::to_string(shape_[0]);
  out += "×";
  out += std::to_string(shape_[1]);
  out += ")[";
  // Values are written in storage order at the matrix's own width, unlike Format, which narrows
  // them to 32 bits.
  for (std::size_t i = 0; i < data_.size(); ++i) {
    if (i > 0) out += ' ';
    out += float_::ShortestText(data_[i]);
  }
  out += ']';
  return out;
}

namespace {

// The fields of a matrix by name: "{data: [1, 2.5], grad: none, shape: [1, 2],
// requires_grad: false}". A gradient is shown as `grad_text`.
template <Width E>
std::string FieldDump(const float_::List<E>& values, std::string_view grad_text,
                      const std::array<int, 2>& shape, bool requires_grad) {
  std::string out = "{data: [";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    // Each value is written in its shortest text at width E.
    out += float_::ShortestText(values[i]);
  }
  out += "], grad: ";
  out += grad_text;
  out += ", shape: [" + std::to_string(shape[0]) + ", " + std::to_string(shape[1]) + "]";
  out += ", requires_grad: ";
  out += requires_grad ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace

template <Width E>
std::string Dense<E>::Format(const FormatSpec& spec) const {
  // A local copy, because 'v' and 'F' are rewritten below.
  char verb = spec.verb;
  // The two record dumps: with '#' the fields behind the matrix's type,
  // "Dense<float32>{data: [1, 2.5], grad: none, shape: [1, 2], requires_grad: false}"; with '+'
  // the fields alone. A gradient is shown as present, not written out.
  if (verb == 'v' && (spec.sharp || spec.plus)) {
    const std::string type = std::string("Dense<") + TypeName<E>() + ">";
    if (!spec.sharp) return FieldDump(data_, HasGrad() ? "{...}" : "none", shape_, requires_grad_);
    return type + FieldDump(data_, HasGrad() ? type + "{...}" : "none", shape_, requires_grad_);
  }
  // A plain 'v' prints shortest 'g' digits, and 'F' behaves as 'f'.
  if (verb == 'v') verb = 'g';
  if (verb == 'F') verb = 'f';
  // An empty matrix returns before any column arithmetic.
  if (data_.empty()) return "[]";
  // A missing precision becomes −1, which selects shortest round-trip digits.
  const int prec = spec.precision.value_or(-1);
  const std::size_t cols = static_cast<std::size_t>(shape_[1]);
  const std::size_t rows = static_cast<std::size_t>(shape_[0]);

  // Column widths left and right of the decimal point.
  std::vector<int> left(cols, 0);
  std::vector<int> right(cols, 0);
  std::string text;
  // First pass: per column, finds the widest part left of the point and the widest part after it,
  // using the same text the second pass writes.
  for (std::size_t i = 0; i < data_.size(); ++i) {
    text.clear();
    // Every value is narrowed to 32 bits, so a 64-bit matrix is laid out at float rounding.
    AppendFloat32(text, static_cast<float>(data_[i]), verb, prec);
    const std::size_t k = i % cols;
    const int n = static_cast<int>(text.size());
    const std::size_t dot = text.find('.');
    // Text without a point, such as "10", "NaN" or "1e+06", counts wholly toward the left width.
    if (dot == std::string::npos) {
      left[k] = std::max(left[k], n);
    } else {
      const int d = static_cast<int>(dot);
      if (spec.width.has_value() && n < *spec.width) {
        // A requested width pads on the left. Width 8 with "2.5" (n=3, point at 1) gives 8+1−3 = 6
        // to the left of the point.
        left[k] = std::max(left[k], *spec.width + d - n);
      } else {
        left[k] = std::max(left[k], d);
      }
      right[k] = std::max(right[k], n - d - 1);
    }
  }

  std::string out;
  for (std::size_t r = 0; r < rows; ++r) {
    const char* prefix;
    const char* suffix;
    // A single row uses plain brackets. Taller matrices use bracket pieces, with a newline after
    // every row but the last.
    if (rows == 1) {
      prefix = "[";
      suffix = "]";
    } else if (r == 0) {
      prefix = "⎡";
      suffix = "⎤\n";
    } else if (r + 1 == rows) {
      prefix = "⎣";
      suffix = "⎦";
    } else {
      prefix = "⎢";
      suffix = "⎥\n";
    }
    out += prefix;
    for (std::size_t k = 0; k < cols; ++k) {
      if (k > 0) out += ' ';
      text.clear();
      AppendFloat32(text, static_cast<float>(data_[r * cols + k]), verb, prec);
      const int n = static_cast<int>(text.size());
      const std::size_t dot = text.find('.');
      int pad_left;
      int pad_right;
      if (dot == std::string::npos) {
        pad_left = left[k] - n;
        // Text without a point ends where the column's point would be. For a column holding "2.5"
        // and "10" (left 2, right 1), "10" gets two spaces after it and "2.5" gets one space
        // before it.
        pad_right = right[k] > 0 ? right[k] + 1 : 0;
      } else {
        const int d = static_cast<int>(dot);
        pad_left = left[k] - d;
        pad_right = right[k] - (n - d - 1);
      }
      // Padding is clamped at zero, so a text wider than its column is never cut.
      out.append(static_cast<std::size_t>(std::max(pad_left, 0)), ' ');
      out += text;
      out.append(static_cast<std::size_t>(std::max(pad_right, 0)), ' ');
    }
    out += suffix;
  }
  return out;
}

// Both widths are instantiated here because the definitions live in this file.
template std::string Dense<float>::String() const;
template std::string Dense<double>::String() const;
template std::string Dense<float>::Format(const FormatSpec&) const;
template std::string Dense<double>::Format(const FormatSpec&) const;

}  // namespace mirel::mat
