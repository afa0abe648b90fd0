#include "draventa/pkg/tasks/kinds.h"

#include <gtest/gtest.h>

#include "draventa/pkg/converter/converter.h"
#include "draventa/pkg/downloader/downloader.h"

namespace draventa::tasks {
namespace {

// Every model type that a task kind accepts can be downloaded and converted: a family hooked into
// the kind rows but not into the converter's dispatch or the downloader's file lists fails here.
template <class... Kinds>
void CheckKinds(KindList<Kinds...>) {
  (
      [] {
        for (const auto& row : Kinds::Loaders()) {
          SCOPED_TRACE(std::string(Kinds::kTaskWords) + " / " + std::string(row.model_type));
          EXPECT_TRUE(converter::Converts(row.model_type)) << "no conversion row";
          EXPECT_NE(downloader::FilesForModelType(row.model_type), nullptr)
              << "no download file list";
          EXPECT_NE(row.load, nullptr);
        }
      }(),
      ...);
}

TEST(KindsTest, EveryAcceptedModelTypeIsDownloadedAndConverted) { CheckKinds(TaskKinds{}); }

}  // namespace
}  // namespace draventa::tasks
