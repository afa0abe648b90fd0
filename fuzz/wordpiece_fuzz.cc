// The word-piece tokenizer over a vocabulary and a text both taken from the input (the terms are
// the lines before the first empty line, with "[UNK]" always present; the rest is the text).
// Every piece is "[UNK]" or a vocabulary term (after its "##" for a continuation), offsets lie
// inside the text's characters and never go back, and grouping the pieces gives back words
// whose offsets also lie inside the text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"
#include "draventa/pkg/vocabulary/vocabulary.h"
#include "check.h"

namespace {

// Characters as the tokenizers count them: code points of well-formed UTF-8 (no overlong forms,
// surrogates or values past U+10FFFF), any other byte counting as one.
std::int64_t Characters(std::string_view s) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    }
    bool ok = len <= s.size() - i;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = cp << 6 | (d & 0x3F);
    }
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    i += ok ? len : 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n\n");
  const std::string_view terms = split == std::string_view::npos ? std::string_view() : input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? input : input.substr(split + 2);

  auto vocab = std::make_shared<draventa::vocabulary::Vocabulary>();
  vocab->Add("[UNK]");
  for (std::size_t at = 0; at < terms.size();) {
    const std::size_t end = std::min(terms.find('\n', at), terms.size());
    vocab->Add(terms.substr(at, end - at));
    at = end + 1;
  }
  const auto made = draventa::tokenizers::wordpiecetokenizer::New(vocab);
  FUZZ_CHECK(made.ok());
  const auto& tokenizer = *made;
  const std::int64_t chars = Characters(text);
  const auto pieces = tokenizer.Tokenize(text);
  std::int64_t last = 0;
  for (const auto& p : pieces) {
    std::string_view s = p.String;
    if (s != "[UNK]") {
      if (s.starts_with("##") && !vocab->ID(s).second) s.remove_prefix(2);
      FUZZ_CHECK(vocab->ID(s).second);
    }
    FUZZ_CHECK(p.Offsets.Start >= last && p.Offsets.Start <= p.Offsets.End && p.Offsets.End <= chars);
    last = p.Offsets.Start;
  }
  for (const auto& w : draventa::tokenizers::wordpiecetokenizer::GroupSubWords(pieces)) {
    FUZZ_CHECK(w.Offsets.Start >= 0 && w.Offsets.Start <= w.Offsets.End && w.Offsets.End <= chars);
  }
  return 0;
}
