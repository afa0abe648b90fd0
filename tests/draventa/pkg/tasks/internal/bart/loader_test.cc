// The two BART task loaders read the model file the same way: each takes the record of its own
// head and refuses the other's in its own words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "draventa/pkg/tasks/bart_folder.h"
#include "draventa/pkg/tasks/textgeneration/bart/bart.h"
#include "draventa/pkg/tasks/zeroshotclassifier/bart/bart.h"

namespace draventa::tasks::internal::bart {
namespace {

using namespace draventa::tasks::testing;

// Reduces a load result to one string, "(loaded)" or the error message verbatim, so success and
// refusal compare with a single EXPECT_EQ.
template <class R>
std::string Outcome(const R& loaded) {
  return loaded.ok() ? "(loaded)" : loaded.error().message();
}

TEST(BartLoaderTest, EachTaskTakesOnlyItsHead) {
  // Both loaders are wrapped in the same std::function signature so that one Case table can pair
  // either task with either fixture.
  const std::function<std::string(const std::string&)> generation = [](const std::string& p) {
    return Outcome(textgeneration::bart::LoadTextGeneration(p));
  };
  const std::function<std::string(const std::string&)> zero_shot = [](const std::string& p) {
    return Outcome(zeroshotclassifier::bart::LoadZeroShotClassifier(p));
  };
  struct Case {
    const char* fixture;
    // Held by reference: each row refers to the named locals `generation` and `zero_shot`, which
    // outlive `cases`.
    const std::function<std::string(const std::string&)>& load;
    const char* want;
  };
  const Case cases[] = {
      {"bart_generation", generation, "(loaded)"},
      {"bart_zeroshot", zero_shot, "(loaded)"},
      {"bart_zeroshot", generation,
       "failed to load bart model: the model file holds no BART conditional-generation model"},
      {"bart_generation", zero_shot,
       "failed to load bart model: the model file holds no BART sequence-classification model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Every case converts its fixture afresh in its own temporary folder. Checking converted()
    // first keeps a conversion failure from being reported as a loader mismatch.
    BartFolder folder(c.fixture);
    ASSERT_TRUE(folder.converted());
    EXPECT_EQ(c.load(folder.path()), c.want);
  }
}

}  // namespace
}  // namespace draventa::tasks::internal::bart
