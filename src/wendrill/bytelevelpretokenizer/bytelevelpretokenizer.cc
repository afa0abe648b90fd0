/*
 * Holds the byte alphabet and the pre-tokenizer that uses it. PreTokenize first cuts each
 * untokenized split with the shared compiled split pattern. It then rewrites every resulting piece
 * byte by byte into the alphabet, recording alignment changes so that offsets still point into the
 * original text.
 */
#include "wendrill/bytelevelpretokenizer/bytelevelpretokenizer.h"

#include <vector>

#include "common/fatal.h"
#include "common/utf8.h"

namespace wendrill::bytelevelpretokenizer {
namespace {

using common::DecodeRune;
using normalizedstring::NormalizedString;
using normalizedstring::RuneChange;

// White space as the Unicode White_Space property lists it.
#define WS "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// Printable bytes map to themselves and the rest take code points from 256 upward in byte order;
// bytes 0 to 32 come first, so the blank, byte 32, gets 256 + 32 = U+0120.
constexpr std::array<char32_t, 256> MakeBytesChar() {
  std::array<char32_t, 256> table{};
  char32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    table[b] = self ? static_cast<char32_t>(b) : next++;
  }
  return table;
}

constexpr std::array<char32_t, 256> kBytesChar = MakeBytesChar();

}  // namespace

const std::string_view kSplitPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^" WS "\\p{L}\\p{N}]+|[" WS "]+(?![^" WS
    "])|[" WS "]+";

std::shared_ptr<const splitpattern::Regex> SplittingRegexp() {
  // A function-local static is initialized once even when several threads call at once; a pattern
  // that fails to compile stops the program.
  static const std::shared_ptr<const splitpattern::Regex> compiled = [] {
    auto r = splitpattern::Regex::Compile(kSplitPattern, /*caseless=*/true);
    if (!r.ok()) common::Panic("byte-level split pattern: " + r.error().message());
    return *std::move(r);
  }();
  return compiled;
}

const std::array<char32_t, 256>& BytesChar() { return kBytesChar; }

std::optional<std::uint8_t> CharByte(char32_t c) {
  if (c < 256) {
    if (kBytesChar[c] == c) return static_cast<std::uint8_t>(c);
    return std::nullopt;
  }
  // The 68 remapped bytes (0 to 32, 127 to 160, 173) take 256 to 323, that is up to 0x143, so any
  // higher character cannot be in the alphabet; the scan finds the byte for the rest.
  if (c > 0x143) return std::nullopt;
  for (int b = 0; b < 256; ++b) {
    if (kBytesChar[b] == c) return static_cast<std::uint8_t>(b);
  }
  return std::nullopt;
}

ByteLevelPreTokenizer::ByteLevelPreTokenizer() : pattern_(SplittingRegexp()) {}

common::Status ByteLevelPreTokenizer::PreTokenize(
    pretokenizedstring::PreTokenizedString& pretokenized) const {
  // Reused by every piece's match, so its storage is allocated once.
  std::vector<splitpattern::Capture> captures;
  RETURN_IF_ERROR(pretokenized.Split(
      [&](std::size_t, const NormalizedString& piece)
          -> common::Result<std::vector<pretokenizedstring::Split>> {
        RETURN_IF_ERROR(pattern_.FindMatchesInto(piece.Get(), captures));
        ASSIGN_OR_RETURN(auto pieces, piece.SplitCaptures(captures, normalizedstring::kIsolated));
        std::vector<pretokenizedstring::Split> splits;
        splits.reserve(pieces.size());
        for (auto& p : pieces) splits.push_back({std::move(p), std::nullopt});
        return splits;
      }));
  std::vector<RuneChange> changes;
  for (auto& split : pretokenized.MutableSplits()) {
    // Splits that already hold tokens are left as they are.
    if (split.Tokens.has_value()) continue;
    NormalizedString& ns = split.NormalizedString;
    const std::string_view text = ns.Get();
    changes.clear();
    changes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const std::uint32_t w = DecodeRune(text, i).width;
      for (std::uint32_t k = 0; k < w; ++k) {
        // A character of w bytes becomes w alphabet characters: the first replaces it (change 0)
        // and each further one is marked 1 as added, so a two-byte character gives changes 0 then
        // 1.
        changes.push_back({kBytesChar[static_cast<unsigned char>(text[i + k])], k == 0 ? 0 : 1});
      }
      i += w;
    }
    ns.TransformRange({0, static_cast<std::ptrdiff_t>(text.size())}, changes);
  }
  return common::OkStatus();
}

}  // namespace wendrill::bytelevelpretokenizer
