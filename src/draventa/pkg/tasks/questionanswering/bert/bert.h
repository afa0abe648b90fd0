// Question answering over a converted BERT question-answering model folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/models/bert/bert.h"
#include "draventa/pkg/tasks/questionanswering/questionanswering.h"
#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"

namespace draventa::tasks::questionanswering::bert {

// "input sequence too long", returned wrapped as "input sequence too long: <count> > <max>".
const common::Error& ErrInputTooLong();

// Fills the defaults of the zero fields (MaxAnswers 3, MaxAnswerLength 20, MinScore 0.1 for
// either zero, MaxCandidates 3). A negative MaxAnswers or MaxCandidates is refused (a negative
// MaxAnswerLength allows no span).
common::Status checkOptions(Options& options);

// The positions of the `count` largest values, largest first (all when there are fewer); the
// order among equal values is not fixed.
std::vector<std::size_t> getBestIndices(const std::vector<double>& logits, int count);

// The candidate spans of the best start and end positions, each with its logit (start + end) in
// Score: for each start in order, each end in order with start <= end < start + max_length.
// Offsets are those of the passage pieces, Text the passage's characters between them without
// blanks at either end.
std::vector<Answer> searchCandidates(const std::vector<std::size_t>& starts,
                                     const std::vector<std::size_t>& ends,
                                     const std::vector<double>& start_logits,
                                     const std::vector<double>& end_logits,
                                     const std::vector<tokenizers::StringOffsetsPair>& passage_pieces,
                                     std::string_view passage, int max_length);

// Read-only after loading.
class QuestionAnswering final : public questionanswering::Interface {
 public:
  QuestionAnswering(std::shared_ptr<const models::bert::ModelForQuestionAnswering> model,
                    tokenizers::wordpiecetokenizer::WordPieceTokenizer tokenizer)
      : Model(std::move(model)), Tokenizer(std::move(tokenizer)) {}

  // The best spans of the passage for the question, best first; question and passage are
  // tokenized as they are (no lower-casing). The context is not looked at.
  common::Result<Response> ExtractAnswer(const common::context::Context& ctx,
                                         std::string_view question, std::string_view passage,
                                         Options& options) const override;

  std::shared_ptr<const models::bert::ModelForQuestionAnswering> Model;
  tokenizers::wordpiecetokenizer::WordPieceTokenizer Tokenizer;
};

// Loads the task from a converted model folder: "vocab.txt" and "mirel_model.bin".
// Each file error names the file; the model file must hold the task's whole model and cover
// the vocabulary (internal::bert::LoadFolder).
common::Result<std::unique_ptr<QuestionAnswering>> LoadQuestionAnswering(
    const std::string& model_path);

}  // namespace draventa::tasks::questionanswering::bert
