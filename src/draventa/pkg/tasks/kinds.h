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
#include "draventa/pkg/tasks/textencoding/textencoding.h"

namespace draventa::tasks {

// The task loader of one accepted model type: a model folder to a task object.
template <class Interface>
struct KindLoader {
  std::string_view model_type;
  common::Result<std::unique_ptr<Interface>> (*load)(const std::string& model_path);
};

template <class... Kinds>
struct KindList {};

struct TextEncodingKind {
  using Interface = textencoding::Interface;
  static constexpr std::string_view kTaskWords = "text encoding";
  static std::span<const KindLoader<Interface>> Loaders();
};

// The order of the test.
using TaskKinds = KindList<TextEncodingKind>;

}  // namespace draventa::tasks
