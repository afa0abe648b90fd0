// Runs one reader of outside data over one input, for the hostile-input benchmark
// (run_hostile_bench.sh), where neither program takes the input directly:
//
//   hostile_driver checkpoint FILE   reads the checkpoint, then loads its float32 tensors into a
//                                    ParamsProvider as the converters do
//   hostile_driver generate FOLDER [TEXT]
//                                    loads the text-generation task of the model folder (converting
//                                    its checkpoint when no model file is there; nothing is
//                                    downloaded), then generates once from TEXT ("a cat")
//   hostile_driver page FILE         parses the HTML file and reads it as a search result page
//
// Prints one line about what it got and ends with status 0, or prints "hostile_driver: <error>"
// on standard error and ends with status 1. It calls only what the rest of the code calls too and
// keeps stable (tasks::Load and the task interface, ReadCheckpoint and ParamsProvider, the result
// page reading), so that it builds on older trees as well.
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "draventa/pkg/converter/pytorch/checkpoint.h"
#include "draventa/pkg/converter/pytorch/params_provider.h"
#include "draventa/pkg/tasks/config.h"
#include "draventa/pkg/tasks/tasks.h"
#include "draventa/pkg/tasks/textgeneration/textgeneration.h"
#include "skelvane/helpers/html.h"
#include "skelvane/provider/provider.h"

namespace {

namespace pytorch = draventa::converter::pytorch;
namespace tasks = draventa::tasks;

common::Status ReadCheckpointFile(const std::string& path) {
  // The checkpoint on its own first, dropped before the provider reads it again.
  RETURN_IF_ERROR(pytorch::ReadCheckpoint(path).status());
  pytorch::ParamsProvider<float> params;
  params.WithPreProcessing([](pytorch::ParamsProvider<float>&) { return common::OkStatus(); });
  RETURN_IF_ERROR(params.Load(path));
  std::printf("checkpoint: %zu float32 entries loaded\n", params.size());
  return common::OkStatus();
}

common::Status GenerateOnce(const std::string& folder, std::string_view text) {
  const std::filesystem::path path = std::filesystem::absolute(folder).lexically_normal();
  const std::filesystem::path model = path.has_filename() ? path : path.parent_path();
  tasks::Config config;
  config.ModelsDir = model.parent_path().string();
  config.ModelName = model.filename().string();
  config.DownloadPolicy = tasks::DownloadPolicy::Never;
  config.ConversionPolicy = tasks::ConversionPolicy::Missing;
  ASSIGN_OR_RETURN(auto task, tasks::Load<tasks::textgeneration::Interface>(config));
  std::fflush(stdout);  // the converter's progress line
  ASSIGN_OR_RETURN(tasks::textgeneration::Response response,
                   task->Generate(common::context::Background(), text, nullptr));
  if (response.Texts.empty()) {
    std::printf("generate: no text\n");
  } else {
    std::printf("generate: %zu texts, the best %zu bytes long, score %g\n", response.Texts.size(),
                response.Texts.front().size(), response.Scores.front());
  }
  return common::OkStatus();
}

common::Status ReadPage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Error("cannot open " + path);
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSIGN_OR_RETURN(skelvane::helpers::Document doc,
                   skelvane::helpers::Document::Parse(std::move(source)));
  ASSIGN_OR_RETURN(skelvane::provider::ResultPage page, skelvane::provider::ReadResultPage(doc));
  std::printf("page: %zu results, %s\n", page.results.size(),
              page.next.has_value() ? "a next page" : "the last page");
  return common::OkStatus();
}

}  // namespace

int main(int argc, char** argv) {
  // As kestrune_embed does: four allocator arenas, not one per thread, so that the arenas' reserved
  // address space does not count against the cap the benchmark runs under.
  mallopt(M_ARENA_MAX, 4);
  const std::string mode = argc > 1 ? argv[1] : "";
  common::Status status;
  if (mode == "checkpoint" && argc == 3) {
    status = ReadCheckpointFile(argv[2]);
  } else if (mode == "generate" && (argc == 3 || argc == 4)) {
    status = GenerateOnce(argv[2], argc == 4 ? argv[3] : "a cat");
  } else if (mode == "page" && argc == 3) {
    status = ReadPage(argv[2]);
  } else {
    std::fprintf(stderr,
                 "usage: hostile_driver checkpoint FILE | generate FOLDER [TEXT] | page FILE\n");
    return 2;
  }
  if (!status.ok()) {
    std::fprintf(stderr, "hostile_driver: %s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
