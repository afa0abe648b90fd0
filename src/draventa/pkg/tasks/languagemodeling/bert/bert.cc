/*
 * Predicts the likeliest words behind every "[MASK]" of a text with a BERT masked-LM model.
 * Predict tokenizes the text so that the markers stay whole, then checks the length with the two
 * frame pieces counted. A text without markers returns early. Otherwise the pieces are framed with
 * "[CLS]" and "[SEP]", and each predicted position's logits go through a softmax and selectTopK.
 * The chosen ids are turned back into vocabulary words, and each marker's answer carries its
 * character offsets.
 */
#include "draventa/pkg/tasks/languagemodeling/bert/bert.h"

#include <algorithm>
#include <cmath>

#include "common/strings.h"
#include "draventa/pkg/tasks/internal/bert/framing.h"
#include "draventa/pkg/tasks/internal/bert/loader.h"
#include "draventa/pkg/tasks/internal/text.h"

namespace draventa::tasks::languagemodeling::bert {
namespace {

namespace mbert = models::bert;

}  // namespace

const common::Error& ErrInputTooLong() {
  static const common::Error kErr("input sequence too long");
  return kErr;
}

std::vector<IndexScorePair> selectTopK(const double* probs, std::size_t n, int k) {
  std::vector<IndexScorePair> slots;
  if (k < 1 || n == 0) return slots;
  // This path needs no slots: a single pass keeps the first index of the largest value, because
  // the comparison is strict.
  if (k == 1) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (probs[i] > probs[best]) best = i;
    }
    slots.push_back({static_cast<std::int64_t>(best), probs[best]});
    return slots;
  }
  const std::size_t cap = static_cast<std::size_t>(k);
  slots.reserve(std::min(cap, n));
  std::size_t min_slot = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = probs[i];
    if (slots.size() < cap) {
      slots.push_back({static_cast<std::int64_t>(i), v});
      // While the slots fill, min_slot follows the first smallest slot. For example, probs {0.1,
      // 0.5, 0.2, 0.2} with k 2 fill (0, 0.1) and (1, 0.5), and min_slot is 0.
      if (v < slots[min_slot].Score) min_slot = slots.size() - 1;
      continue;
    }
    // The strict comparison keeps earlier indices on ties. In the example, index 2 (0.2) replaces
    // slot 0, index 3 (0.2) is skipped, and the result is (1, 0.5), (2, 0.2). A NaN never replaces
    // a slot.
    if (!(v > slots[min_slot].Score)) continue;
    slots[min_slot] = {static_cast<std::int64_t>(i), v};
    // After a replacement the smallest slot may be any slot, so all of them are scanned again;
    // this costs O(k) for each replacement.
    min_slot = 0;
    for (std::size_t s = 1; s < slots.size(); ++s) {
      if (slots[s].Score < slots[min_slot].Score) min_slot = s;
    }
  }
  std::stable_sort(slots.begin(), slots.end(), [](const IndexScorePair& a, const IndexScorePair& b) {
    return a.Score > b.Score;
  });
  return slots;
}

common::Result<Response> LanguageModel::Predict(const common::context::Context&,
                                                std::string_view text,
                                                const Parameters& params) const {
  if (params.K < 0) {
    return common::Error(common::Sprintf("language modeling: K %d is negative", params.K));
  }
  // A K of 0 means 10; negatives were refused just above.
  const int k = params.K == 0 ? 10 : params.K;
  const std::vector<tokenizers::StringOffsetsPair> tokens =
      internal::bert::TokenizeKeepingMasks(Tokenizer, text, doLowerCase);
  const mbert::Model& bert = *Model->Bert;
  // The count adds 2 for "[CLS]" and "[SEP]", so a text fits only when its pieces number at most
  // MaxPositionEmbeddings minus 2.
  RETURN_IF_ERROR(internal::CheckLength(tokens.size() + 2, bert.Config.MaxPositionEmbeddings,
                                        ErrInputTooLong()));
  Response r;
  bool any = false;
  for (const auto& t : tokens) any = any || t.String == "[MASK]";
  // Without a marker the model is not run, and the response holds no tokens.
  if (!any) return r;

  std::vector<std::string> pieces;
  pieces.reserve(tokens.size() + 2);
  pieces.emplace_back("[CLS]");
  for (const auto& t : tokens) pieces.push_back(t.String);
  pieces.emplace_back("[SEP]");
  RETURN_IF_ERROR(internal::bert::CheckPieces(bert, pieces));

  // The map is ordered by position, and so by Start.
  const std::map<int, mbert::TensorPtr> predicted = Model->Predict(pieces);
  std::vector<double> probs;
  for (const auto& [position, logits] : predicted) {
    const auto data = logits->Value()->Data().F64();
    const std::size_t n = data.size();
    // Softmax.
    probs.assign(data.data(), data.data() + n);
    // Subtracting the largest logit before exp keeps the exponentials from overflowing and does
    // not change the probabilities.
    double max = n > 0 ? probs[0] : 0;
    for (double v : probs) max = std::fmax(max, v);
    double sum = 0;
    for (double& v : probs) {
      v = std::exp(v - max);
      sum += v;
    }
    for (double& v : probs) v /= sum;

    Token t;
    // Map keys are framed positions, and position 0 is "[CLS]", so key p belongs to token p - 1.
    const tokenizers::OffsetsType& at = tokens[static_cast<std::size_t>(position) - 1].Offsets;
    t.Start = at.Start;
    t.End = at.End;
    for (const IndexScorePair& pair : selectTopK(probs.data(), n, k)) {
      const auto [term, found] = vocab->Term(pair.Index);
      // An id that the vocabulary lacks is reported as "[UNK]" rather than failing the call.
      t.Words.push_back(found ? std::string(term) : std::string("[UNK]"));
      t.Scores.push_back(pair.Score);
    }
    r.Tokens.push_back(std::move(t));
  }
  // The sort by Start is stable, so markers with equal Start keep the map's order.
  std::stable_sort(r.Tokens.begin(), r.Tokens.end(),
                   [](const Token& a, const Token& b) { return a.Start < b.Start; });
  return r;
}

common::Result<std::unique_ptr<LanguageModel>> LoadMaskedLanguageModel(
    const std::string& model_path) {
  ASSIGN_OR_RETURN(auto folder, internal::bert::LoadFolder<mbert::ModelForMaskedLM>(
                                    model_path, {.Task = "language modeling", .Head = "masked-LM"},
                                    [](const auto& m) { return m.Layers.size() == 4; }));
  return std::make_unique<LanguageModel>(std::move(folder.Model), std::move(folder.Vocab),
                                         std::move(folder.Tokenizer), folder.DoLowerCase);
}

}  // namespace draventa::tasks::languagemodeling::bert
