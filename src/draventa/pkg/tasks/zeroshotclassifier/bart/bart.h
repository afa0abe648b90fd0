// Zero-shot classification over a converted BART sequence-classification model folder trained for
// entailment: each label is put into a hypothesis, and the model judges whether the text entails
// it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/models/bart/bart.h"
#include "draventa/pkg/tasks/zeroshotclassifier/zeroshotclassifier.h"
#include "wendrill/bpetokenizer/bpetokenizer.h"

namespace draventa::tasks::zeroshotclassifier::bart {

// "input sequence too long", returned wrapped as "input sequence too long: <count> > <max>".
const common::Error& ErrInputTooLong();

// Read-only after loading: calls may run at once, and a failed call leaves the task usable.
class ZeroShotClassifier final : public zeroshotclassifier::Interface {
 public:
  ZeroShotClassifier(std::shared_ptr<const models::bart::ModelForSequenceClassification> model,
                     wendrill::bpetokenizer::BPETokenizer tokenizer, int entailment_id,
                     int contradiction_id)
      : Model(std::move(model)),
        Tokenizer(std::move(tokenizer)),
        entailmentID(entailment_id),
        contradictionID(contradiction_id) {}

  // The labels ordered by score, best first; equal scores keep the order of the labels. With one
  // label or MultiLabel, each score is the probability of entailment against contradiction; else
  // the scores are the softmax of the entailment logits over the labels. The hypotheses are scored
  // in tasks beside the caller, at most as many at once as there are usable processors. The
  // context is not looked at.
  common::Result<Response> Classify(const common::context::Context& ctx, std::string_view text,
                                    const Parameters& params) const override;

  std::shared_ptr<const models::bart::ModelForSequenceClassification> Model;
  wendrill::bpetokenizer::BPETokenizer Tokenizer;

 private:
  // The ids of the text framed by `first` and `last`.
  common::Result<std::vector<int>> tokenize(std::string_view text, int first, int last) const;
  // The score of one hypothesis (its framed ids) after the premise's framed ids. An id that
  // names no logit ("bart: the entailment id <id> is outside the classifier's <n> outputs") is
  // an error: the constructor takes any.
  common::Result<double> score(const std::vector<int>& premise, const std::vector<int>& hypothesis,
                               bool single) const;

  int entailmentID;
  int contradictionID;
};

// Loads the task from a converted model folder: "vocab.json", "merges.txt" and "mirel_model.bin".
// The settings stored in the model file must pass the checks of the classification head
// (models::bart::CheckSettings: the framing ids 0 and 2 lie inside the token table, and the
// "label2id" ids of "entailment" and "contradiction" name outputs of the classifier); a failure
// names the model file and the way out. A "label2id" without either label gives the error of
// EntailmentID or ContradictionID unchanged.
common::Result<std::unique_ptr<ZeroShotClassifier>> LoadZeroShotClassifier(
    const std::string& model_path);

// The template with every "{}" replaced by the label.
std::string Hypothesis(std::string_view templ, std::string_view label);

}  // namespace draventa::tasks::zeroshotclassifier::bart
