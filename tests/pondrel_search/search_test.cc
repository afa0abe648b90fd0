/*
 * Tests the pondrel_search command at three levels: the limit parser and the JSON renderer on
 * their own, Run called in-process against a local HTTP server that returns canned result pages,
 * and the built binaries started as child processes. CommandTest ties the in-process runs
 * together. Serve installs a server and its list of answers, RunWith calls Run with a factory that
 * builds a provider aimed at that server's /html/ path, and requests() reads back what the server
 * received. Serve must come before RunWith, because RunWith reads the address from server_.
 * Child-process tests check only the exit status, signal and output streams.
 */
#include "search.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skelvane/provider/provider.h"
#include "skelvane/testsupport/http_server.h"
#include "skelvane/testsupport/pages.h"
#include "skelvane/testsupport/raw_server.h"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace pondrel_search {
namespace {

using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using testing_support::Stdout;

// ParseLimit accepts an optional sign followed by decimal digits that fill the whole string,
// leading zeros included. Anything outside the int64 range gives nullopt, and so do blanks,
// separators, other bases, exponents and fractions. For example, "9223372036854775808" is one past
// the maximum and so yields nullopt, while "-9223372036854775808" fits exactly.
TEST(ParseLimitTest, DecimalIntegersOnly) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"10", 10}, {"0", 0}, {"+5", 5}, {"-3", -3}, {"007", 7}, {"-0", 0},
      {"9223372036854775807", kMax}, {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"ten", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"1_000", std::nullopt}, {"0x10", std::nullopt},
      {"1e3", std::nullopt}, {"3.0", std::nullopt}, {"--3", std::nullopt},
  };
  // Streaming the input into the failure message names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(ParseLimit(c.in), c.want) << c.in;
}

TEST(RenderResultsTest, CompactArrayWithEscapesOrNull) {
  EXPECT_EQ(RenderResults({}), "null\n");
  EXPECT_EQ(RenderResults({{"Fish & <chips>", "https://example.org/?a=1&b=2", "say \"hi\"\n"},
                           {"", "", ""}}),
            "[{\"Title\":\"Fish \\u0026 \\u003cchips\\u003e\",\"Link\":\"https://example.org/?a=1"
            "\\u0026b=2\",\"Snippet\":\"say \\\"hi\\\"\\n\"},{\"Title\":\"\",\"Link\":\"\","
            "\"Snippet\":\"\"}]\n");
}

// The command over a local endpoint serving the given answers in order (the last one repeats).
class CommandTest : public ::testing::Test {
 protected:
  // The old server is reset first, so it has stopped before answers_ and next_ change under its
  // handler, which reads them through this. Resetting next_ makes each Serve start again at the
  // first answer.
  void Serve(std::vector<HttpResponse> answers) {
    server_.reset();
    next_ = 0;
    answers_ = std::move(answers);
    server_ = std::make_unique<HttpServer>([this](const HttpRequest&) {
      std::lock_guard<std::mutex> lock(mu_);
      // The mutex guards next_ in case requests arrive on the server's threads. The min makes the
      // last answer repeat: with two answers, requests three and later all get answer index 1. The
      // list must not be empty, or size() - 1 wraps.
      return answers_[std::min(next_++, answers_.size() - 1)];
    });
  }
  // The program name is prepended so args mirrors argv. The factory captures the base URL by value
  // rather than referring to server_.
  Outcome RunWith(std::vector<std::string> args) {
    args.insert(args.begin(), "pondrel_search");
    const std::string base = server_->BaseUrl();
    return pondrel_search::Run(args, [base] {
      return std::make_unique<skelvane::provider::UnofficialDuckDuckGo>(
          *skelvane::helpers::Url::Parse(base + "/html/"));
    });
  }
  // Returns the requests the current server has recorded, which lets a case count the round trips
  // its limit needed.
  std::vector<HttpRequest> requests() const { return server_->requests(); }

  std::mutex mu_;
  std::size_t next_ = 0;
  std::vector<HttpResponse> answers_;
  // Declared last, so it is destroyed first, before the answers and mutex its handler uses.
  std::unique_ptr<HttpServer> server_;
};

// Builds the expected compact JSON for results numbered first through first + count - 1, matching
// the pages that Page serves. For example, Objects(31, 2) yields the objects for Result 31 and
// Result 32, followed by a newline.
std::string Objects(int first, int count) {
  std::string out = "[";
  for (int i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i);
    if (i > first) out += ",";
    out += "{\"Title\":\"Result " + n + "\",\"Link\":\"https://example.org/" + n +
           "\",\"Snippet\":\"Snippet " + n + "\"}";
  }
  return out + "]\n";
}

// A 200 answer whose page holds count numbered results from first, plus the given navigation
// forms.
HttpResponse Page(int first, int count, std::vector<testsupport::NavForm> navs) {
  return {200, testsupport::ResultsPage(testsupport::NumberedResults(first, count), navs), {}};
}

TEST_F(CommandTest, PrintsTheFirstLimitResults) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
    std::size_t requests;
  };
  // With no limit, or one that does not parse ("ten"), ten results are printed and later arguments
  // are ignored. A limit of 40 needs the second page, so two requests are made. A limit of 0 still
  // sends one request and prints null. The largest limit stops when the second page has no Next
  // form, giving 30 + 15 = 45 results.
  const Case cases[] = {
      {{"fish & chips", "3"}, Objects(1, 3), 1},
      {{"fish & chips"}, Objects(1, 10), 1},
      {{"fish & chips", "ten", "ignored"}, Objects(1, 10), 1},
      {{"fish & chips", "40"}, Objects(1, 40), 2},
      {{"fish & chips", "0"}, "null\n", 1},
      // A huge limit takes what the pages hold.
      {{"fish & chips", "9223372036854775807"}, Objects(1, 45), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "default");
    // Serving afresh per case restarts both the answer index and the request log.
    Serve({Page(1, 30, {{"Next", "30"}}), Page(31, 15, {{"Previous", "0"}})});
    const Outcome o = RunWith(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.want);
    const std::vector<HttpRequest> reqs = requests();
    // ASSERT rather than EXPECT, so reqs[0] is never read from an empty list.
    ASSERT_EQ(reqs.size(), c.requests);
    // The search goes in the URL query, with & encoded as %26 and spaces as +. The POST body stays
    // fixed whatever the query is.
    EXPECT_EQ(reqs[0].query, "q=fish+%26+chips");
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "q=test&b=");
  }
}

TEST_F(CommandTest, EscapesAndMissingLinksInOutput) {
  Serve({{200,
          testsupport::ResultsPage({{"Fish <b>&amp;</b> chips", "", "<b>Best</b> in town", true}},
                                   {}),
          {}}});
  const Outcome o = RunWith({"fish"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "[{\"Title\":\"Fish \\u0026 chips\",\"Link\":\"\",\"Snippet\":\"Best in town\"}]\n");
}

TEST_F(CommandTest, Failures) {
  struct Case {
    std::string name;
    std::vector<HttpResponse> answers;
    std::vector<std::string> args;
    std::string err;
    std::size_t requests;
  };
  // Every failure exits with 1 and prints nothing on standard output. A negative limit fails with
  // zero requests and the same message as a challenge page. When the second page fails, nothing is
  // printed, even though the first page had arrived.
  const std::vector<Case> cases = {
      {"negative limit", {Page(1, 30, {})}, {"q", "-1"}, "Search error: Web search temporarily unavailable\n", 0},
      {"challenge page", {{202, testsupport::ChallengePage(), {}}}, {"q"},
       "Search error: Web search temporarily unavailable\n", 1},
      {"server error", {{500, "", {}}}, {"q"}, "Search error: unexpected status code: 500\n", 1},
      // No partial results after a failure on a later page.
      {"later page fails", {Page(1, 30, {{"Next", "30"}}), {500, "", {}}}, {"q", "40"},
       "Search error: unexpected status code: 500\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.answers);
    const Outcome o = RunWith(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(requests().size(), c.requests);
  }
}

TEST_F(CommandTest, PageCapNoteGoesToStandardError) {
  // Because the single answer repeats, every page offers Next. The search stops after 20 requests,
  // which is 20 × 30 = 600 results, prints them and adds a note on standard error.
  Serve({Page(1, 30, {{"Next", "30"}})});
  const Outcome capped = RunWith({"q", "1000"});
  EXPECT_EQ(capped.status, 0);
  EXPECT_EQ(capped.err, "Search note: the list stops at 20 pages (600 results)\n");
  EXPECT_THAT(capped.out, testing::StartsWith("[{\"Title\":\"Result 1\""));
  EXPECT_EQ(requests().size(), 20u);

  // Serve resets the log, so the second run is measured alone. A limit of exactly 600 reaches the
  // cap without the note.
  Serve({Page(1, 30, {{"Next", "30"}})});
  const Outcome full = RunWith({"q", "600"});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.err, "");
}

// A service that accepts the request and never answers ends the search with an error, not a hang.
TEST(CommandTimeLimitTest, SilentServiceIsASearchError) {
  // Reads and discards until the client closes or stopping is set, and never sends a reply, so
  // only the stall limit can end the request.
  testsupport::RawServer server([](int fd, const std::atomic<bool>& stopping) {
    testsupport::DrainUntilClosed(fd, stopping);
  });
  const std::string api = server.BaseUrl() + "/html/";
  skelvane::helpers::Limits limits;
  // 200 ms here appears as "0.2 s" in the expected message.
  limits.stall = std::chrono::milliseconds(200);
  const Outcome o = pondrel_search::Run({"pondrel_search", "fish"}, [&] {
    return std::make_unique<skelvane::provider::UnofficialDuckDuckGo>(
        *skelvane::helpers::Url::Parse(api), limits);
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // The message names the method and the URL with the query appended.
  EXPECT_EQ(o.err, "Search error: Post \"" + api + "?q=fish\": no data received for 0.2 s\n");
}

TEST(ProgramTest, WithoutArgumentsPrintsUsage) {
  // Without a query, usage is printed and the factory is never called; ADD_FAILURE reports any
  // call.
  const Outcome o = pondrel_search::Run({"pondrel_search"}, [] {
    ADD_FAILURE() << "no provider should be made";
    return skelvane::provider::NewUnofficialDuckDuckGo();
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Usage: pondrel_search <query>[limit]\n");

  // The program itself; a negative limit fails before any request, so this needs no network.
  const testing_support::TempFolder scratch;
  // Starts the built binary with an empty environment and its output going to scratch files. It
  // returns the exit status and hands standard error back through err.
  const auto run = [&](const std::vector<std::string>& args, std::string& err) {
    testing_support::Spec spec;
    spec.argv = {std::string(KESTRUNE_BINARY_DIR) + "/cmd/pondrel_search/pondrel_search"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = testing_support::Environment({});
    spec.out_path = scratch.File("stdout");
    spec.err_path = scratch.File("stderr");
    const testing_support::Ended r = testing_support::Run(spec);
    err = r.err;
    return r.status;
  };
  std::string err;
  EXPECT_EQ(run({}, err), 1);
  EXPECT_EQ(err, "Usage: pondrel_search <query>[limit]\n");
  EXPECT_EQ(run({"fish & chips", "-5"}, err), 1);
  EXPECT_EQ(err, "Search error: Web search temporarily unavailable\n");
}

// Standard output that cannot be written: one line on standard error and status 1; a broken pipe
// ends the program by SIGPIPE, as usual. The test driver runs the command over a local endpoint
// exactly as the program does.
TEST(ProgramTest, OutputThatCannotBeWrittenIsAnError) {
  const testing_support::TempFolder scratch;
  struct Case {
    const char* name;
    Stdout out;
    int status;
    int signal;
    const char* err_end;  // the end of standard error
  };
  // Writing to a file succeeds. The full device and a closed descriptor each give exit status 1
  // with one error line. A broken pipe kills the process, which shows as status -1 with SIGPIPE as
  // the signal.
  const Case cases[] = {
      {"file", Stdout::kFile, 0, 0, "\n"},
      {"full device", Stdout::kDevFull, 1, 0, "\nWrite error: no space left on device\n"},
      {"closed", Stdout::kClosed, 1, 0, "\nWrite error: bad file descriptor\n"},
      {"broken pipe", Stdout::kBrokenPipe, -1, SIGPIPE, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Spec spec;
    spec.argv = {std::string(KESTRUNE_BINARY_DIR) +
                     "/tests/pondrel_search/pondrel_search_local_demo",
                 "fish", "3"};
    spec.env = testing_support::Environment({});
    spec.out_path = scratch.File("stdout");
    spec.err_path = scratch.File("stderr");
    spec.out = c.out;
    const testing_support::Ended r = testing_support::Run(spec);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_THAT(r.err, testing::EndsWith(c.err_end));
    // find and rfind agree only when "Write error" occurs at most once; both return npos when it
    // is absent.
    EXPECT_EQ(r.err.find("Write error"), r.err.rfind("Write error"));
    // The output itself can be read back only when it went to a file.
    if (c.out == Stdout::kFile) {
      EXPECT_THAT(r.out, testing::StartsWith("[{\"Title\":"));
      EXPECT_THAT(r.err, testing::Not(testing::HasSubstr("Write error")));
    }
  }
}

// libcurl's global set-up failing is a search error like the HTTP client's others.
TEST(ProgramTest, ClientSetUpFailureIsASearchError) {
  const testing_support::TempFolder scratch;
  // getenv returns null when the variable is unset; an empty prefix is then used, so only the
  // added option remains.
  const char* asan = std::getenv("ASAN_OPTIONS");
  testing_support::Spec spec;
  spec.argv = {std::string(KESTRUNE_BINARY_DIR) + "/cmd/pondrel_search/pondrel_search", "fish"};
  // The preloaded library makes libcurl's global set-up fail inside the real binary.
  spec.env = testing_support::Environment(
      {"LD_PRELOAD=" + std::string(KESTRUNE_BINARY_DIR) +
           "/tests/pondrel_search/libfailing_curl_init.so",
       // Under AddressSanitizer its runtime would have to come first.
       std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
  spec.out_path = scratch.File("stdout");
  spec.err_path = scratch.File("stderr");
  const testing_support::Ended r = testing_support::Run(spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Even a client that never started reports the method and URL in the same form as a request
  // error.
  EXPECT_THAT(r.err, testing::StartsWith("Search error: Post \""));
  EXPECT_THAT(r.err, testing::EndsWith("\": the HTTP client could not be initialised\n"));
}

}  // namespace
}  // namespace pondrel_search
