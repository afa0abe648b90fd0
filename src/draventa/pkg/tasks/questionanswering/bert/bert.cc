/*
 * Finds answer spans in a passage with a BERT question-answering model. The question and the
 * passage are tokenized separately, framed as "[CLS]" question "[SEP]" passage "[SEP]", and run
 * through the model, which gives a start and an end logit for every framed position. Only the rows
 * of the passage are kept. The MaxCandidates best starts and ends are then paired by
 * searchCandidates into spans no longer than MaxAnswerLength. The spans' summed logits are turned
 * into probabilities by a softmax over all the candidates, filtered by MinScore, sorted best first
 * and cut to MaxAnswers.
 */
#include "draventa/pkg/tasks/questionanswering/bert/bert.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/strings.h"
#include "common/utf8.h"
#include "draventa/pkg/tasks/internal/bert/framing.h"
#include "draventa/pkg/tasks/internal/bert/loader.h"
#include "draventa/pkg/tasks/internal/text.h"

namespace draventa::tasks::questionanswering::bert {
namespace {

namespace mbert = models::bert;

// Byte offset of character `chars` of `text` (the end for a count past it).
std::size_t ByteOffset(std::string_view text, std::int64_t chars) {
  // The decoding walks whole runes from the start, so the cost grows with chars; the loop stops at
  // the text's end, which gives text.size() for any count past it.
  std::size_t i = 0;
  for (std::int64_t c = 0; c < chars && i < text.size(); ++c) {
    i += common::DecodeRune(text, i).width;
  }
  return i;
}

}  // namespace

const common::Error& ErrInputTooLong() {
  static const common::Error kErr("input sequence too long");
  return kErr;
}

common::Status checkOptions(Options& o) {
  if (o.MaxAnswers < 0) {
    return common::Error(common::Sprintf("question-answering: MaxAnswers %d is negative", o.MaxAnswers));
  }
  if (o.MaxCandidates < 0) {
    return common::Error(
        common::Sprintf("question-answering: MaxCandidates %d is negative", o.MaxCandidates));
  }
  // The defaults are filled only after the negative checks, and a MinScore of exactly 0 cannot be
  // asked for, because it becomes 0.1.
  if (o.MaxAnswers == 0) o.MaxAnswers = 3;
  if (o.MaxAnswerLength == 0) o.MaxAnswerLength = 20;
  if (o.MaxCandidates == 0) o.MaxCandidates = 3;
  if (o.MinScore == 0) o.MinScore = 0.1;
  return common::OkStatus();
}

std::vector<std::size_t> getBestIndices(const std::vector<double>& logits, int count) {
  std::vector<std::size_t> order(logits.size());
  std::iota(order.begin(), order.end(), 0);
  // A negative count keeps nothing, and a count above the size keeps everything.
  const std::size_t keep = std::min(order.size(), static_cast<std::size_t>(std::max(count, 0)));
  // Only the first `keep` positions are sorted, which is enough to return the best ones without
  // sorting the rest.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](std::size_t a, std::size_t b) { return logits[a] > logits[b]; });
  order.resize(keep);
  return order;
}

std::vector<Answer> searchCandidates(const std::vector<std::size_t>& starts,
                                     const std::vector<std::size_t>& ends,
                                     const std::vector<double>& start_logits,
                                     const std::vector<double>& end_logits,
                                     const std::vector<tokenizers::StringOffsetsPair>& pieces,
                                     std::string_view passage, int max_length) {
  std::vector<Answer> out;
  // A max_length below 1 allows no span at all.
  if (max_length < 1) return out;
  for (const std::size_t s : starts) {
    for (const std::size_t e : ends) {
      // The length counts pieces, both ends included. With max_length 20, start 5 and end 24 are
      // kept (20 pieces), and end 25 is skipped.
      if (e < s || e - s + 1 > static_cast<std::size_t>(max_length)) continue;
      Answer a;
      a.Start = pieces[s].Offsets.Start;
      a.End = pieces[e].Offsets.End;
      a.Score = start_logits[s] + end_logits[e];
      const std::size_t from = ByteOffset(passage, a.Start);
      // The max keeps the slice from running backwards if the end offset lies before the start
      // offset.
      const std::size_t to = std::max(from, ByteOffset(passage, a.End));
      std::string_view text = passage.substr(from, to - from);
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      a.Text = std::string(text);
      out.push_back(std::move(a));
    }
  }
  return out;
}

common::Result<Response> QuestionAnswering::ExtractAnswer(const common::context::Context&,
                                                          std::string_view question,
                                                          std::string_view passage,
                                                          Options& options) const {
  RETURN_IF_ERROR(checkOptions(options));
  const std::vector<tokenizers::StringOffsetsPair> q = Tokenizer.Tokenize(question);
  const std::vector<tokenizers::StringOffsetsPair> p = Tokenizer.Tokenize(passage);
  const mbert::Model& bert = *Model->Bert;
  // The count adds 3 for "[CLS]" and the two "[SEP]" pieces.
  RETURN_IF_ERROR(internal::CheckLength(q.size() + p.size() + 3, bert.Config.MaxPositionEmbeddings,
                                        ErrInputTooLong()));
  Response r;
  // An empty passage returns no answers without running the model.
  if (p.empty()) return r;

  // concat: "[CLS]", the question, "[SEP]", the passage, "[SEP]".
  std::vector<std::string> pieces;
  pieces.reserve(q.size() + p.size() + 3);
  pieces.emplace_back("[CLS]");
  for (const auto& t : q) pieces.push_back(t.String);
  pieces.emplace_back("[SEP]");
  for (const auto& t : p) pieces.push_back(t.String);
  pieces.emplace_back("[SEP]");
  RETURN_IF_ERROR(internal::bert::CheckPieces(bert, pieces));

  // extractScores: the logits of the passage pieces, framed positions q+2 .. q+1+p.
  const auto value = Model->AnswerRows(pieces)->Value();
  const auto data = value->Data().F64();
  // Each output row holds two values, a start and an end logit, read below as even and odd entries
  // of the flat data.
  if (value->Shape()[1] != 2) {
    return common::Error(common::Sprintf(
        "question-answering: the classifier has %d outputs; 2 expected", value->Shape()[1]));
  }
  std::vector<double> starts(p.size()), ends(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // The passage starts after "[CLS]", the question and "[SEP]". With 3 question pieces, passage
    // piece 0 is row 5, and its logits sit at entries 10 and 11.
    const std::size_t row = q.size() + 2 + i;
    starts[i] = data.data()[row * 2];
    ends[i] = data.data()[row * 2 + 1];
  }

  std::vector<Answer> candidates = searchCandidates(
      getBestIndices(starts, options.MaxCandidates), getBestIndices(ends, options.MaxCandidates),
      starts, ends, p, passage, options.MaxAnswerLength);
  if (candidates.empty()) return r;

  // Softmax over the candidates' logits, in candidate order.
  double max = candidates[0].Score;
  for (const Answer& a : candidates) max = std::fmax(max, a.Score);
  double sum = 0;
  for (Answer& a : candidates) {
    a.Score = std::exp(a.Score - max);
    sum += a.Score;
  }
  // filterUnlikelyCandidates: a score below MinScore, or not a number, is dropped.
  for (Answer& a : candidates) {
    a.Score /= sum;
    if (a.Score >= options.MinScore) r.Answers.push_back(std::move(a));
  }
  // std::sort is not stable, so answers with equal scores come in no fixed order.
  std::sort(r.Answers.begin(), r.Answers.end(),
            [](const Answer& a, const Answer& b) { return a.Score > b.Score; });
  // The list is cut after the filter and the sort, so the MaxAnswers answers kept are the best
  // ones that passed MinScore.
  if (r.Answers.size() > static_cast<std::size_t>(options.MaxAnswers)) {
    r.Answers.resize(static_cast<std::size_t>(options.MaxAnswers));
  }
  return r;
}

common::Result<std::unique_ptr<QuestionAnswering>> LoadQuestionAnswering(
    const std::string& model_path) {
  // Question and passage are tokenized as they are: no lower-case flag is read.
  const internal::bert::FolderOptions options{
      .Task = "question-answering", .Head = "question-answering", .ReadsTokenizerConfig = false};
  ASSIGN_OR_RETURN(auto folder,
                   internal::bert::LoadFolder<mbert::ModelForQuestionAnswering>(
                       model_path, options, [](const auto& m) { return m.Classifier != nullptr; }));
  return std::make_unique<QuestionAnswering>(std::move(folder.Model), std::move(folder.Tokenizer));
}

}  // namespace draventa::tasks::questionanswering::bert
