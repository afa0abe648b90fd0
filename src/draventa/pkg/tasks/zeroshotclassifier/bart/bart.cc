/*
 * Classifies text against labels chosen at call time with a BART entailment model. The text
 * becomes the premise, framed by ids 0 and 2. Each label is put into the template and becomes a
 * hypothesis framed by 2 and 2. Each premise-hypothesis pair runs through the classifier on its
 * own thread, with at most as many threads at once as there are usable processors. score reads the
 * entailment logit, or for single scoring the softmax of entailment against contradiction.
 * Classify softmaxes across labels otherwise, rejects NaN scores and orders the labels.
 * LoadZeroShotClassifier checks the classifier's width and stored settings before reading the two
 * label ids.
 */
#include "draventa/pkg/tasks/zeroshotclassifier/bart/bart.h"

#include <cmath>
#include <optional>
#include <semaphore>
#include <thread>

#include "common/paths.h"
#include "common/strings.h"
#include "draventa/pkg/tasks/internal/bart/loader.h"
#include "draventa/pkg/tasks/internal/text.h"
#include "draventa/pkg/utils/sliceutils/sliceutils.h"
#include "mirel/ag/scheduler.h"
#include "mirel/nn/modelfile.h"

namespace draventa::tasks::zeroshotclassifier::bart {
namespace {

namespace mb = models::bart;

// Softmax of the values, in 64 bits.
std::vector<double> Softmax(const std::vector<double>& v) {
  // An empty input gives an empty output. Subtracting the maximum keeps each exponent at or below
  // 1: [2, 0] gives about [0.881, 0.119].
  std::vector<double> out(v.size());
  if (v.empty()) return out;
  double max = v[0];
  for (double x : v) max = std::max(max, x);
  double sum = 0;
  for (std::size_t i = 0; i < v.size(); ++i) sum += out[i] = std::exp(v[i] - max);
  for (double& x : out) x /= sum;
  return out;
}

}  // namespace

const common::Error& ErrInputTooLong() {
  static const common::Error kErr("input sequence too long");
  return kErr;
}

// "This is {}." with "sports" gives "This is sports.". The scan resumes after each "{}" in the
// template, so a "{}" inside the label is not replaced again, and a template without "{}" comes
// back unchanged, without the label.
std::string Hypothesis(std::string_view templ, std::string_view label) {
  std::string out;
  out.reserve(templ.size() + label.size());
  std::size_t at = 0;
  for (std::size_t found; (found = templ.find("{}", at)) != std::string_view::npos; at = found + 2) {
    out.append(templ.substr(at, found - at));
    out.append(label);
  }
  out.append(templ.substr(at));
  return out;
}

common::Result<std::vector<int>> ZeroShotClassifier::tokenize(std::string_view text, int first,
                                                              int last) const {
  ASSIGN_OR_RETURN(wendrill::encodings::Encoding enc, Tokenizer.Encode(text));
  std::vector<int> ids;
  ids.reserve(enc.IDs.size() + 2);
  ids.push_back(first);
  // The encoder's 64-bit ids are narrowed to int for the model.
  for (std::int64_t id : enc.IDs) ids.push_back(static_cast<int>(id));
  ids.push_back(last);
  return ids;
}

common::Result<double> ZeroShotClassifier::score(const std::vector<int>& premise,
                                                 const std::vector<int>& hypothesis,
                                                 bool single) const {
  // The premise ends with id 2 and the hypothesis begins with id 2, so the joined ids hold 2, 2
  // between the two texts.
  std::vector<int> ids = premise;
  ids.insert(ids.end(), hypothesis.begin(), hypothesis.end());
  // Premise and hypothesis together must fit the position tables.
  RETURN_IF_ERROR(
      internal::CheckLength(ids.size(), mb::SizesOf(*Model->Bart).Positions, ErrInputTooLong()));
  ASSIGN_OR_RETURN(mirel::mat::TensorPtr logits_node, Model->Forward(ids));
  const std::vector<double> logits = logits_node->Data().F64().ToVector();
  // The loader refuses ids that name no logit; a classifier made otherwise may hold any. Joint
  // scoring reads the entailment logit only.
  const auto names_logit = [&logits](const char* label, int id) -> common::Status {
    if (id >= 0 && static_cast<std::size_t>(id) < logits.size()) return common::OkStatus();
    return common::Error(common::Sprintf(
        "bart: the %s id %d is outside the classifier's %zu outputs", label, id, logits.size()));
  };
  RETURN_IF_ERROR(names_logit("entailment", entailmentID));
  if (single) RETURN_IF_ERROR(names_logit("contradiction", contradictionID));
  const auto at = [&](int i) { return logits[static_cast<std::size_t>(i)]; };
  // Single scoring compares only the two logits: entailment 2 against contradiction 0 gives about
  // 0.881.
  if (single) return Softmax({at(entailmentID), at(contradictionID)})[0];
  return at(entailmentID);
}

common::Result<Response> ZeroShotClassifier::Classify(const common::context::Context&,
                                                      std::string_view text,
                                                      const Parameters& params) const {
  ASSIGN_OR_RETURN(const std::vector<int> premise, tokenize(text, 0, 2));
  // Only the premise is checked against MaxLength here; each premise-hypothesis pair is checked
  // against the position table in score.
  RETURN_IF_ERROR(
      internal::CheckLength(premise.size(), Model->Bart->Config.MaxLength, ErrInputTooLong()));
  const std::vector<std::string>& labels = params.CandidateLabels;
  // With one label, a softmax across labels would always give 1, so that label is scored on its
  // own like MultiLabel.
  const bool single = params.MultiLabel || labels.size() == 1;

  // With no labels no task starts and the response is empty.
  std::vector<double> scores(labels.size(), 0.0);
  std::vector<std::optional<common::Error>> errors(labels.size());
  {
    // One task per label; the caller waits for a free place before it starts the next.
    static const int kUsable = mirel::ag::UsableProcessors();
    // Each acquire blocks the caller until a running task releases its place, so at most kUsable
    // tasks run at once; kUsable is computed on the first call only.
    std::counting_semaphore<> places(kUsable);
    std::vector<std::jthread> tasks;
    tasks.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      places.acquire();
      // Captures by reference: the jthreads in `tasks` join when the block ends, before scores and
      // errors are read, and each task writes only its own index i.
      tasks.emplace_back([&, i] {
        auto hypothesis = tokenize(Hypothesis(params.HypothesisTemplate, labels[i]), 2, 2);
        common::Result<double> s =
            hypothesis.ok() ? score(premise, *hypothesis, single) : hypothesis.error();
        if (s.ok()) {
          scores[i] = *s;
        } else {
          errors[i] = s.error();
        }
        places.release();
      });
    }
  }  // every task has ended
  // The error of the earliest label is returned, whichever task failed first.
  for (const auto& e : errors) {
    if (e.has_value()) return *e;
  }
  // Across labels, entailment logits [1, 1] give [0.5, 0.5].
  if (!single) scores = Softmax(scores);
  // Only damaged weights give a score that is no number; it would have no place in the order.
  for (double s : scores) {
    if (std::isnan(s)) {
      return common::Error(
          "bart: a label's score is not a number (the model's weights may be damaged)");
    }
  }

  // Indices are ordered by score, highest first; the stable sort keeps equal scores in label
  // order.
  auto sorted = utils::sliceutils::NewIndexedSlice(scores);
  sorted.SortStable(/*reverse=*/true);
  Response r;
  r.Labels.reserve(labels.size());
  for (std::size_t i = 0; i < sorted.Len(); ++i) r.Labels.push_back(labels[sorted.Indices[i]]);
  r.Scores = std::move(scores);
  return r;
}

common::Result<std::unique_ptr<ZeroShotClassifier>> LoadZeroShotClassifier(
    const std::string& model_path) {
  auto bpe = wendrill::bpetokenizer::NewFromModelFolder(model_path);
  if (!bpe.ok()) return common::Error::Wrap("failed to load bpe tokenizer for zero-shot", bpe.error());
  ASSIGN_OR_RETURN(std::shared_ptr<mb::ModelForSequenceClassification> m,
                   internal::bart::LoadModel<mb::ModelForSequenceClassification>(
                       model_path, "sequence-classification",
                       [](const auto& model) { return model.Classifier != nullptr; }));
  // The classifier's output count is read from its layer shapes given the model width; a failure
  // is reported against the model file.
  auto outputs = m->Classifier->Layers.RowWidth(m->Bart->Config.DModel);
  if (!outputs.ok()) {
    return internal::bart::ModelFailure(
        models::ModelFileError(common::JoinPath(model_path, mirel::nn::kModelFileName),
                               common::Error::Wrap("bart: the classifier", outputs.error())));
  }
  // The output count lets the settings check confirm that the entailment and contradiction ids
  // name real outputs.
  RETURN_IF_ERROR(internal::bart::CheckStoredSettings(
      model_path, *m->Bart, mb::Head::kClassification, /*feeds_bos=*/false, *outputs));
  ASSIGN_OR_RETURN(const int entailment, m->Bart->Config.EntailmentID());
  ASSIGN_OR_RETURN(const int contradiction, m->Bart->Config.ContradictionID());
  return std::make_unique<ZeroShotClassifier>(std::move(m), std::move(bpe).value(), entailment,
                                              contradiction);
}

}  // namespace draventa::tasks::zeroshotclassifier::bart
