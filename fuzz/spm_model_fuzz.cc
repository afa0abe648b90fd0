// The sentence-piece model reader: any bytes give a model or an error value; a model read without
// error segments texts into tokens that spell out the normalized text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "draventa/pkg/tokenizers/sentencepiece/internal/sentencepiece.h"

namespace spi = draventa::tokenizers::sentencepiece::internal;

namespace {

std::string UTF8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) common::AppendUTF8(c, out);
  return out;
}

void Check(const spi::Sentencepiece& sp) {
  for (std::string_view text : {"Hello world", "", "  a\tb ", "ab\xff", "日本語 👍🏽"}) {
    std::string joined;
    for (const auto& t : sp.Tokenize(text)) {
      if (t.Text.empty()) abort();
      joined += t.Text;
    }
    if (joined != UTF8(sp.Normalize(text))) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto sp = spi::NewSentencepieceFromBytes(bytes, "fuzz.model", false);
  auto with_vocab = spi::NewSentencepieceAndVocabFromBytes(bytes, "fuzz.model", true);
  if (sp.ok() != with_vocab.ok()) abort();
  if (!sp.ok()) return 0;
  Check(*sp);
  Check(with_vocab->first);
  return 0;
}
