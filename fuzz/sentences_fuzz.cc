// The English sentence segmenter: the sentences of any text cover it in order without gaps or
// overlaps, each sentence's text is the input between its offsets, and every word token lies
// inside the input at nondecreasing positions.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sentences/english/english.h"
#include "check.h"

namespace {

const sentences::DefaultSentenceTokenizer& Tokenizer() {
  static const sentences::DefaultSentenceTokenizer* tokenizer = [] {
    auto made = sentences::english::NewSentenceTokenizer();
    FUZZ_CHECK(made.ok());
    return new sentences::DefaultSentenceTokenizer(std::move(made).value());
  }();
  return *tokenizer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& tokenizer = Tokenizer();
  std::size_t at = 0;
  for (const sentences::Sentence& s : tokenizer.Tokenize(text)) {
    FUZZ_CHECK(s.Start == at && s.Start <= s.End && s.End <= size);
    FUZZ_CHECK(s.Text == text.substr(s.Start, s.End - s.Start));
    at = s.End;
  }
  FUZZ_CHECK(at == size);
  std::size_t last = 0;
  for (const sentences::Token& t : tokenizer.AnnotatedTokens(text)) {
    FUZZ_CHECK(t.Position >= last && t.Position <= size);
    last = t.Position;
  }
  return 0;
}
