// The task kinds that the loader serves, in the order in which a requested type is tested
// against them. A kind names its interface, the words of its refusal message and one task loader
// per accepted model type. The rows of loaders live in kinds.cc, so that this header needs only
// the interface packages and not every task. A new kind: its struct here, its rows in kinds.cc,
// and its place in `TaskKinds`.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "draventa/pkg/tasks/languagemodeling/languagemodeling.h"
#include "draventa/pkg/tasks/questionanswering/questionanswering.h"
#include "draventa/pkg/tasks/textclassification/textclassification.h"
#include "draventa/pkg/tasks/textencoding/textencoding.h"
#include "draventa/pkg/tasks/textgeneration/textgeneration.h"
#include "draventa/pkg/tasks/tokenclassification/tokenclassification.h"
#include "draventa/pkg/tasks/zeroshotclassifier/zeroshotclassifier.h"

namespace draventa::tasks {

// The task loader of one accepted model type: a model folder to a task object.
template <class Interface>
struct KindLoader {
  std::string_view model_type;
  common::Result<std::unique_ptr<Interface>> (*load)(const std::string& model_path);
};

template <class... Kinds>
struct KindList {};

struct TextGenerationKind {
  using Interface = textgeneration::Interface;
  static constexpr std::string_view kTaskWords = "text generation";
  static std::span<const KindLoader<Interface>> Loaders();
};

struct ZeroShotClassificationKind {
  using Interface = zeroshotclassifier::Interface;
  static constexpr std::string_view kTaskWords = "zero-shot classification";
  static std::span<const KindLoader<Interface>> Loaders();
};

struct QuestionAnsweringKind {
  using Interface = questionanswering::Interface;
  static constexpr std::string_view kTaskWords = "question-answering";
  static std::span<const KindLoader<Interface>> Loaders();
};

struct TextClassificationKind {
  using Interface = textclassification::Interface;
  static constexpr std::string_view kTaskWords = "text classification";
  static std::span<const KindLoader<Interface>> Loaders();
};

struct TokenClassificationKind {
  using Interface = tokenclassification::Interface;
  static constexpr std::string_view kTaskWords = "token classification";
  static std::span<const KindLoader<Interface>> Loaders();
};

struct TextEncodingKind {
  using Interface = textencoding::Interface;
  static constexpr std::string_view kTaskWords = "text encoding";
  static std::span<const KindLoader<Interface>> Loaders();
};

struct LanguageModelingKind {
  using Interface = languagemodeling::Interface;
  static constexpr std::string_view kTaskWords = "language modeling";
  static std::span<const KindLoader<Interface>> Loaders();
};

// The order of the test.
using TaskKinds = KindList<TextGenerationKind, ZeroShotClassificationKind, QuestionAnsweringKind, TextClassificationKind, TokenClassificationKind,
                           TextEncodingKind, LanguageModelingKind>;

}  // namespace draventa::tasks
