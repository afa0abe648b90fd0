/*
 * Maps checkpoint parameter names from the ELECTRA and old layer-norm spellings onto the BERT
 * names the converter expects.
 */
#include "draventa/pkg/converter/bert/params.h"

namespace draventa::converter::bert {

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t hit = s.find(from, at);
    if (hit == std::string::npos) break;
    out.append(s, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  // With no match, at stays 0, so s is left as it was without copying.
  if (at == 0) return;
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string FixBertParamsName(std::string_view name) {
  std::string s(name);
  ReplaceAll(s, "electra.", "bert.");
  ReplaceAll(s, ".gamma", ".weight");
  ReplaceAll(s, ".beta", ".bias");
  // The prefix test runs after the renames, so "embeddings.LayerNorm.gamma" becomes
  // "embeddings.LayerNorm.weight" and then "bert.embeddings.LayerNorm.weight", and an
  // "electra.encoder…" name, already "bert.encoder…", gets no second prefix.
  if (StartsWith(s, "embeddings.") || StartsWith(s, "encoder.") || StartsWith(s, "pooler.")) {
    s.insert(0, "bert.");
  }
  return s;
}

}  // namespace draventa::converter::bert
