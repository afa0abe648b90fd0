/*
 * Gives each task kind its table of accepted model types and their loaders. Each Loaders() returns
 * a span over a function-local static array, built once on the first call and alive for the rest
 * of the program, so the span never dangles. LoadAs bridges the types: a package loader returns
 * its own concrete task, and the table needs a loader that returns the kind's interface. It
 * forwards the error unchanged and otherwise turns the concrete pointer into an interface pointer.
 */
#include "draventa/pkg/tasks/kinds.h"

#include "draventa/pkg/tasks/languagemodeling/bert/bert.h"
#include "draventa/pkg/tasks/questionanswering/bert/bert.h"
#include "draventa/pkg/tasks/textclassification/bert/bert.h"
#include "draventa/pkg/tasks/textencoding/bert/bert.h"
#include "draventa/pkg/tasks/textgeneration/bart/bart.h"
#include "draventa/pkg/tasks/tokenclassification/bert/bert.h"
#include "draventa/pkg/tasks/zeroshotclassifier/bart/bart.h"

namespace draventa::tasks {
namespace {

// Adapts a task package's loader (which returns its own task type) to a KindLoader.
template <class Interface, class Task,
          common::Result<std::unique_ptr<Task>> (*Fn)(const std::string&)>
common::Result<std::unique_ptr<Interface>> LoadAs(const std::string& model_path) {
  // The move out of the Result hands the error or the task object over without copying it, so the
  // Result is empty afterwards.
  auto task = Fn(model_path);
  if (!task.ok()) return std::move(task).error();
  // The unique_ptr converts from the concrete task to the interface, so every kind's interface
  // must be a public base of its task type.
  return std::unique_ptr<Interface>(std::move(task).value());
}

}  // namespace

std::span<const KindLoader<textgeneration::Interface>> TextGenerationKind::Loaders() {
  using textgeneration::bart::LoadTextGeneration;
  using textgeneration::bart::TextGeneration;
  // The three model types share one loader, so the model type picks no different code here; the
  // folder contents decide what is loaded.
  static const KindLoader<Interface> kLoaders[] = {
      {"bart", &LoadAs<Interface, TextGeneration, &LoadTextGeneration>},
      {"marian", &LoadAs<Interface, TextGeneration, &LoadTextGeneration>},
      {"pegasus", &LoadAs<Interface, TextGeneration, &LoadTextGeneration>},
  };
  // The array converts to a span of its full length; adding a row here is all that is needed to
  // accept another model type.
  return kLoaders;
}

std::span<const KindLoader<zeroshotclassifier::Interface>> ZeroShotClassificationKind::Loaders() {
  static const KindLoader<Interface> kLoaders[] = {
      {"bart", &LoadAs<Interface, zeroshotclassifier::bart::ZeroShotClassifier,
                       &zeroshotclassifier::bart::LoadZeroShotClassifier>},
  };
  return kLoaders;
}

std::span<const KindLoader<questionanswering::Interface>> QuestionAnsweringKind::Loaders() {
  static const KindLoader<Interface> kLoaders[] = {
      {"bert", &LoadAs<Interface, questionanswering::bert::QuestionAnswering,
                       &questionanswering::bert::LoadQuestionAnswering>},
  };
  return kLoaders;
}

std::span<const KindLoader<textclassification::Interface>> TextClassificationKind::Loaders() {
  static const KindLoader<Interface> kLoaders[] = {
      {"bert", &LoadAs<Interface, textclassification::bert::TextClassification,
                       &textclassification::bert::LoadTextClassification>},
  };
  return kLoaders;
}

std::span<const KindLoader<tokenclassification::Interface>> TokenClassificationKind::Loaders() {
  static const KindLoader<Interface> kLoaders[] = {
      {"bert", &LoadAs<Interface, tokenclassification::bert::TokenClassification,
                       &tokenclassification::bert::LoadTokenClassification>},
  };
  return kLoaders;
}

std::span<const KindLoader<textencoding::Interface>> TextEncodingKind::Loaders() {
  static const KindLoader<Interface> kLoaders[] = {
      {"bert", &LoadAs<Interface, textencoding::bert::TextEncoding,
                       &textencoding::bert::LoadTextEncoding>},
  };
  return kLoaders;
}

std::span<const KindLoader<languagemodeling::Interface>> LanguageModelingKind::Loaders() {
  static const KindLoader<Interface> kLoaders[] = {
      {"bert", &LoadAs<Interface, languagemodeling::bert::LanguageModel,
                       &languagemodeling::bert::LoadMaskedLanguageModel>},
  };
  return kLoaders;
}

}  // namespace draventa::tasks
