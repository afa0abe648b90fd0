// Float-to-text conversion of the matrix text layout.
#pragma once

#include <string>

namespace mirel::mat {

// Appends v written with a printf-style letter: 'e', 'E', 'f', 'g', 'G' (with `prec` digits, or
// the fewest digits that read back as the same 32-bit value when prec < 0; 'g' then uses the
// exponent form for decimal exponents below -4 or from 6 on), 'b' (decimal mantissa and binary
// exponent, "8388608p-23"), 'x' and 'X' (hexadecimal mantissa, "0x1p+00"). NaN gives "NaN",
// infinities "+Inf" and "-Inf"; any other letter gives "%" and the letter.
void AppendFloat32(std::string& out, float v, char verb, int prec);

}  // namespace mirel::mat
