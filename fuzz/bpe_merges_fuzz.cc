// "merges.txt": any bytes give a merge list or an error value; every accepted merge joins two
// terms into a term of the vocabulary, with ranks below the number of lines.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wendrill/models/bpemodel/bpemodel.h"
#include "wendrill/vocabulary/vocabulary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* vocab = [] {
    auto v = wendrill::vocabulary::Vocabulary::FromJSON(
        R"({"a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4, "abc": 5, "Ġ": 6, "Ġa": 7, "#version": 8})");
    return new wendrill::vocabulary::Vocabulary(*std::move(v));
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = wendrill::models::bpemodel::MergeMapFromString(text, *vocab);
  if (!m.ok()) {
    if (m.error().message().rfind("line ", 0) != 0) abort();
    return 0;
  }
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (m->Size() > lines) abort();
  for (std::int64_t l = 0; l < 9; ++l) {
    for (std::int64_t r = 0; r < 9; ++r) {
      const auto v = m->Get(l, r);
      if (!v) continue;
      auto left = vocab->GetString(l).first;
      auto right = vocab->GetString(r).first;
      auto merged = vocab->GetString(v->ID).first;
      if (std::string(left) + std::string(right) != merged) abort();
      if (v->Rank < 0 || static_cast<std::size_t>(v->Rank) >= lines) abort();
    }
  }
  return 0;
}
