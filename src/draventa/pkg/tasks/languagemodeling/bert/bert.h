// Masked-word prediction over a converted BERT masked-LM model folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/models/bert/bert.h"
#include "draventa/pkg/tasks/languagemodeling/languagemodeling.h"
#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"
#include "draventa/pkg/vocabulary/vocabulary.h"

namespace draventa::tasks::languagemodeling::bert {

// "input sequence too long", returned wrapped as "input sequence too long: <count> > <max>".
const common::Error& ErrInputTooLong();

struct IndexScorePair {
  std::int64_t Index = 0;  // a vocabulary id
  double Score = 0;        // its probability

  friend bool operator==(const IndexScorePair&, const IndexScorePair&) = default;
};

// The k best entries of `probs`, best first. k 1: the first index of the largest value. Otherwise
// k slots are filled in index order; once full, a value strictly above the smallest slot (the
// first slot holding the smallest value) overwrites that slot; last the slots are sorted by value,
// descending and stable, so equal values keep their slot order. Fewer than k values give all of
// them; k below 1 gives none.
std::vector<IndexScorePair> selectTopK(const double* probs, std::size_t n, int k);

// Read-only after loading.
class LanguageModel final : public languagemodeling::Interface {
 public:
  LanguageModel(std::shared_ptr<const models::bert::ModelForMaskedLM> model,
                std::shared_ptr<const vocabulary::Vocabulary> vocab,
                tokenizers::wordpiecetokenizer::WordPieceTokenizer tokenizer, bool do_lower_case)
      : Model(std::move(model)),
        vocab(std::move(vocab)),
        Tokenizer(std::move(tokenizer)),
        doLowerCase(do_lower_case) {}

  // The K (10 for 0) likeliest words behind each "[MASK]" of the text, markers ordered by Start.
  // Every "[MASK]" written in the text is a marker, wherever it stands; with a lower-casing
  // vocabulary the text around the markers is lower-cased. A negative K is refused. The context
  // is not looked at.
  common::Result<Response> Predict(const common::context::Context& ctx, std::string_view text,
                                   const Parameters& params) const override;

  std::shared_ptr<const models::bert::ModelForMaskedLM> Model;

 private:
  std::shared_ptr<const vocabulary::Vocabulary> vocab;

 public:
  tokenizers::wordpiecetokenizer::WordPieceTokenizer Tokenizer;

 private:
  bool doLowerCase;
};

// Loads the task from a converted model folder: "vocab.txt", "tokenizer_config.json" and
// "mirel_model.bin".
// Each file error names the file; the model file must hold the task's whole model and cover
// the vocabulary (internal::bert::LoadFolder).
common::Result<std::unique_ptr<LanguageModel>> LoadMaskedLanguageModel(
    const std::string& model_path);

}  // namespace draventa::tasks::languagemodeling::bert
