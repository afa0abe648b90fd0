#include "skelvane/skelvane.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace skelvane {
namespace {

// A provider that records its calls and answers with fixed results or a fixed error.
class FakeProvider : public provider::Provider {
 public:
  struct Log {
    std::string query;
    std::int64_t limit = -100;
  };
  FakeProvider(Log* log, common::Result<provider::Results> answer)
      : log_(log), answer_(std::move(answer)) {}
  provider::ProviderName Name() const override { return "fake"; }
  common::Result<provider::Results> Search(std::string_view query, std::int64_t limit) override {
    log_->query = query;
    log_->limit = limit;
    return answer_;
  }

 private:
  Log* log_;
  common::Result<provider::Results> answer_;
};

TEST(SkelvaneTest, MarksResultsWithTheProviderAndDefaultsTheLimitToTen) {
  FakeProvider::Log log;
  provider::Results two(2);
  two[0].Title = "a";
  two[1].Title = "b";
  Skelvane client = New(std::make_unique<FakeProvider>(&log, two));

  common::Result<provider::Results> got = client.Search("query");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(log.query, "query");
  EXPECT_EQ(log.limit, 10);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "a");
  EXPECT_EQ((*got)[0].Provider, "fake");
  EXPECT_EQ((*got)[1].Provider, "fake");

  ASSERT_TRUE(client.Search("other", 3).ok());
  EXPECT_EQ(log.limit, 3);
}

TEST(SkelvaneTest, WrapsTheProviderErrorKeepingItsText) {
  FakeProvider::Log log;
  const common::Error cause("unexpected status code: 503");
  Skelvane client = New(std::make_unique<FakeProvider>(&log, cause));
  common::Result<provider::Results> got = client.Search("q", 5);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "unexpected status code: 503");
  EXPECT_TRUE(got.error().Is(cause));
}

}  // namespace
}  // namespace skelvane
