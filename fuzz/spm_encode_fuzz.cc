// Sentence-piece Tokenize over any bytes: the tokens are valid UTF-8, none is empty, they spell
// out the normalized text in order, and unknown runs are joined.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "draventa/pkg/tokenizers/sentencepiece/internal/sentencepiece.h"

namespace spi = draventa::tokenizers::sentencepiece::internal;

namespace {

const spi::Sentencepiece& Model() {
  static const auto* sp = [] {
    auto* m = new spi::Sentencepiece(false);
    int id = 1;
    for (const char* p : {"▁", "▁the", "the", "he", "e", "t", "h", "a", "▁a", "ab", "b", "日本", "日", "👍"}) {
      m->Insert(p, -static_cast<float>(id), id);
      ++id;
    }
    return m;
  }();
  return *sp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& sp = Model();
  auto tokens = sp.Tokenize(text);
  std::u32string joined;
  bool previous_unknown = false;
  for (const auto& t : tokens) {
    if (t.Text.empty()) abort();
    const bool unknown = t.ID == sp.Unknown();
    if (unknown && previous_unknown) abort();
    previous_unknown = unknown;
    for (std::size_t i = 0; i < t.Text.size();) {
      auto r = common::DecodeRune(t.Text, i);
      if (!r.valid) abort();
      joined.push_back(r.rune);
      i += r.width;
    }
  }
  if (joined != sp.Normalize(text)) abort();
  return 0;
}
