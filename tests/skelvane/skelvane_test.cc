/*
 * Tests that the client passes the query and limit to its provider, stamps each result with the
 * provider's name and uses a limit of ten when none is given. They also test that a provider's
 * error comes back with its text intact and still matches the original error through Is.
 * FakeProvider writes each call into a Log owned by the test, and the assertions read that log
 * after Search returns.
 */
#include "skelvane/skelvane.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace skelvane {
namespace {

// A provider that records its calls and answers with fixed results or a fixed error.
class FakeProvider : public provider::Provider {
 public:
  struct Log {
    std::string query;
    // Starts at a value no test expects, so a Search call that never reached the provider would
    // fail the limit assertions.
    std::int64_t limit = -100;
  };
  FakeProvider(Log* log, provider::Results results) : log_(log), results_(std::move(results)) {}
  FakeProvider(Log* log, common::Error error) : log_(log), error_(std::move(error)) {}
  provider::ProviderName Name() const override { return "fake"; }
  common::Result<provider::Results> Search(std::string_view query, std::int64_t limit) override {
    log_->query.assign(query.begin(), query.end());
    log_->limit = limit;
    // With the error constructor, results_ stays empty and is never returned.
    if (error_.has_value()) return *error_;
    return results_;
  }

 private:
  Log* log_;
  provider::Results results_;
  std::optional<common::Error> error_;
};

TEST(SkelvaneTest, MarksResultsWithTheProviderAndDefaultsTheLimitToTen) {
  FakeProvider::Log log;
  provider::Results two;
  two.push_back({std::string("a"), {}, {}, {}});
  two.push_back({std::string("b"), {}, {}, {}});
  Skelvane client = New(std::make_unique<FakeProvider>(&log, two));

  common::Result<provider::Results> got = client.Search("query");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(log.query, "query");
  EXPECT_EQ(log.limit, 10);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "a");
  EXPECT_EQ((*got)[0].Provider, "fake");
  EXPECT_EQ((*got)[1].Provider, "fake");

  // An explicit limit of 3 replaces the default of 10 recorded by the first call.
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
