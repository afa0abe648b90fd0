// One entry point that turns a configuration and a requested task interface into a ready task:
// it picks the task kind from the requested type, downloads the model's files, converts the
// checkpoint and loads the task from the model folder.
//
//   auto task = tasks::Load<textencoding::Interface>(config);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "common/error.h"
#include "common/strings.h"
#include "draventa/pkg/downloader/downloader.h"
#include "draventa/pkg/tasks/config.h"
#include "draventa/pkg/tasks/kinds.h"

namespace draventa::tasks {

// The readable name of a type, for messages.
std::string TypeName(const std::type_info& type);

// The loader of one request: holds a copy of the configuration and runs the steps that do not
// depend on the task kind.
class loader {
 public:
  loader(Config conf, downloader::Settings settings)
      : conf(std::move(conf)), settings_(std::move(settings)) {}

  // The lock of the model folder, held while fetching and converting (see
  // downloader::LockModelFolder); none when neither step can change the folder.
  common::Result<std::optional<common::FileLock>> lockModelFolder() const;
  // Fetches the model's files by the download policy.
  common::Status download() const;
  // Converts the checkpoint by the conversion policy and precision.
  common::Status convert() const;
  // The "model_type" of the model folder.
  common::Result<std::string> modelType() const;

  const Config conf;

 private:
  downloader::Settings settings_;
};

namespace detail {

template <class T, class Kind>
common::Result<std::unique_ptr<T>> LoadKind(const loader& l) {
  using Interface = typename Kind::Interface;
  if (l.conf.ModelName.empty()) return common::Error("model name not specified");
  {
    // A second run that starts meanwhile waits here, then finds the files and the model file.
    ASSIGN_OR_RETURN(const std::optional<common::FileLock> lock, l.lockModelFolder());
    RETURN_IF_ERROR(l.download());
    RETURN_IF_ERROR(l.convert());
  }
  ASSIGN_OR_RETURN(const std::string model_type, l.modelType());
  for (const KindLoader<Interface>& row : Kind::Loaders()) {
    if (row.model_type != model_type) continue;
    ASSIGN_OR_RETURN(std::unique_ptr<Interface> task, row.load(l.conf.FullModelPath()));
    if constexpr (std::is_same_v<T, Interface>) {
      return task;
    } else {
      T* typed = dynamic_cast<T*>(task.get());
      if (typed == nullptr) return common::Error("unexpected type: " + TypeName(typeid(*task)));
      task.release();
      return std::unique_ptr<T>(typed);
    }
  }
  return common::Error("model type " + common::Quote(model_type) + " doesn't support the " +
                       std::string(Kind::kTaskWords) + " task");
}

// Loads through `Kind` when the requested type has its interface.
template <class T, class Kind>
bool TryKind(const loader& l, common::Result<std::unique_ptr<T>>& result) {
  if constexpr (std::is_base_of_v<typename Kind::Interface, T>) {
    result = LoadKind<T, Kind>(l);
    return true;
  } else {
    return false;
  }
}

template <class T, class... Kinds>
common::Result<std::unique_ptr<T>> LoadFirstKind(const loader& l, KindList<Kinds...>) {
  common::Result<std::unique_ptr<T>> result =
      common::Error("loader: invalid type " + TypeName(typeid(T)));
  // The first kind whose interface the requested type has, in the order of the list.
  (void)(TryKind<T, Kinds>(l, result) || ...);
  return result;
}

}  // namespace detail

// Loads the task whose interface the requested type T has (T is a task interface, or a type
// derived from one). The caller owns the task. `settings` chooses the hub and the logger of the
// download; the defaults are the program's own.
template <class T>
common::Result<std::unique_ptr<T>> Load(const Config& conf,
                                        const downloader::Settings& settings = {}) {
  return detail::LoadFirstKind<T>(loader(conf, settings), TaskKinds{});
}

}  // namespace draventa::tasks
