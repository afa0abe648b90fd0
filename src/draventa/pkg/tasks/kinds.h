// The task kinds that the loader serves, in the order in which a requested type is tested
// against them. A kind names its interface, the words of its refusal message and one task loader
// per accepted model type. Further kinds are added to `TaskKinds` at their place in the order.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "draventa/pkg/tasks/textencoding/bert/bert.h"
#include "draventa/pkg/tasks/textencoding/textencoding.h"

namespace draventa::tasks {

// The task loader of one accepted model type: a model folder to a task object.
template <class Interface>
struct KindLoader {
  std::string_view model_type;
  common::Result<std::unique_ptr<Interface>> (*load)(const std::string& model_path);
};

// Adapts a task package's loader (which returns its own task type) to a KindLoader.
template <class Interface, class Task,
          common::Result<std::unique_ptr<Task>> (*Fn)(const std::string&)>
common::Result<std::unique_ptr<Interface>> LoadAs(const std::string& model_path) {
  auto task = Fn(model_path);
  if (!task.ok()) return std::move(task).error();
  return std::unique_ptr<Interface>(std::move(task).value());
}

template <class... Kinds>
struct KindList {};

struct TextEncodingKind {
  using Interface = textencoding::Interface;
  static constexpr std::string_view kTaskWords = "text encoding";
  static std::span<const KindLoader<Interface>> Loaders() {
    static const KindLoader<Interface> kLoaders[] = {
        {"bert", &LoadAs<Interface, textencoding::bert::TextEncoding,
                         &textencoding::bert::LoadTextEncoding>},
    };
    return kLoaders;
  }
};

using TaskKinds = KindList<TextEncodingKind>;

}  // namespace draventa::tasks
