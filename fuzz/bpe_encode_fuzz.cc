// Byte-level BPE Encode over any bytes: offsets lie inside the input and in order, the tokens
// cover every byte, and decoding the ids gives the input back (invalid UTF-8 bytes as U+FFFD).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "wendrill/bpetokenizer/bpetokenizer.h"
#include "wendrill/bytelevelpretokenizer/bytelevelpretokenizer.h"

namespace {

// Every byte character plus a few merges, so that merging runs and nothing is dropped.
const wendrill::bpetokenizer::BPETokenizer& Tokenizer() {
  static const auto* t = [] {
    auto v = std::make_shared<wendrill::vocabulary::Vocabulary>();
    std::string s;
    for (char32_t c : wendrill::bytelevelpretokenizer::BytesChar()) {
      s.clear();
      common::AppendUTF8(c, s);
      v->AddTerm(s);
    }
    for (auto term : {"Ġt", "he", "Ġthe", "in", "Ġa", "er", "Ã©", "ðŁ", "ĠðŁ"}) v->AddTerm(term);
    auto m = wendrill::models::bpemodel::MergeMapFromString(
        "Ġ t\nh e\nĠt he\ni n\nĠ a\ne r\nÃ ©\nð Ł\nĠ ðŁ\n", *v);
    if (!m.ok()) abort();
    return new wendrill::bpetokenizer::BPETokenizer(
        v, std::make_shared<const wendrill::models::bpemodel::MergeMap>(*std::move(m)));
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& t = Tokenizer();
  auto e = t.Encode(text);
  if (!e.ok()) abort();
  const auto n = static_cast<std::ptrdiff_t>(size);
  std::ptrdiff_t covered = 0;
  std::ptrdiff_t last_start = 0;
  for (const auto& o : e->Offsets) {
    if (o.Start < 0 || o.End > n || o.Start > o.End) abort();
    if (o.Start < last_start) abort();
    // A token starts at the end of the bytes covered so far, or inside the character that the
    // previous token ended in (byte tokens of one character share its offsets).
    if (o.Start > covered) abort();
    last_start = o.Start;
    covered = std::max(covered, o.End);
  }
  if (covered != n) abort();
  std::string expected;
  common::AppendReplacingInvalid(text, expected);
  if (t.Detokenize(e->IDs) != expected) abort();
  return 0;
}
