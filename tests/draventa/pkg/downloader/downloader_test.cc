/*
 * Tests the model downloader end to end against an in-process HTTP test server. Each test gives
 * the server a handler for hub paths, calls Download into a fresh temporary models folder, then
 * checks the requests the server saw, the files left behind and the log records collected by
 * LogCapture. DownloaderTest points Settings at the server and the capturing logger.
 * InterruptedRunTest runs the downloader in a child process so it can be killed midway. The
 * standalone tests cover ETag parsing, temporary-name matching, loading libcurl, byte sizes,
 * progress records and the model-type file table.
 */
#include "draventa/pkg/downloader/downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "common/strings.h"
#include "common/tempfile.h"
#include "draventa/pkg/downloader/curl_library.h"
#include "draventa/pkg/downloader/progress.h"
#include "draventa/pkg/downloader/test_server.h"
#include "nlohmann/json.hpp"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace draventa::downloader {
namespace {

namespace fs = std::filesystem;
using httptest::Connection;
using httptest::HttpRequest;
using httptest::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Collects the log records as parsed JSON objects.
class LogCapture {
 public:
  // Lines can come from the progress reporter's thread as well as the calling one, so each append
  // takes mu_. Lines are stored raw and parsed only when read.
  common::jsonlog::Logger logger{[this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }};

  // Parses into ordered_json so the logged key order is kept, which Summaries needs to check that
  // "level" comes first. A line that is not valid JSON makes parse throw, which fails the test.
  std::vector<nlohmann::ordered_json> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : lines_) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }
  // Each record as "message" or "message key=value ..." without level and time, checking both.
  std::vector<std::string> Summaries() const {
    // Every field other than level, time and message is appended in logged order. For example,
    // {"level":"debug","time":"…","message":"downloading","url":"U","destination":"D"} becomes
    // "downloading url=U destination=D".
    std::vector<std::string> out;
    for (const auto& record : records()) {
      // These checks report a wrong level or key order but still build the summary, so one bad
      // record does not hide the rest.
      EXPECT_EQ(record.begin().key(), "level");
      EXPECT_EQ(record["level"], "debug");
      // A record without "message" yields an empty start, so its summary begins with a space.
      std::string summary = record.value("message", "");
      for (const auto& [key, value] : record.items()) {
        if (key == "level" || key == "time" || key == "message") continue;
        // get<std::string> throws when a field is not a string, so every extra field the
        // downloader logs must be a string.
        summary += " " + key + "=" + value.get<std::string>();
      }
      out.push_back(summary);
    }
    return out;
  }

 private:
  // Declared mutable so the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary ofstream truncates the file and is closed at the end of the statement, so the
// content is on disk before the test lists or reads the folder.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Names in the folder, hidden ones included.
std::vector<std::string> Listing(const fs::path& dir) {
  // Sorted by byte order so ElementsAre can name files in a fixed order. A leading dot sorts
  // before letters, which is why a temporary name comes before "config.json". Iterating without an
  // error code throws if dir does not exist.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Byte i is seed + 7*i, wrapping on the conversion to char. For example, Bytes(3, 'a') is "aho".
// Different seeds give different contents, and any truncation or flipped byte shows up in a
// comparison.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

class DownloaderTest : public ::testing::Test {
 protected:
  // Only the endpoint and logger are set. Limits and intervals keep their defaults unless a test
  // changes them.
  Settings SettingsFor(const TestServer& server) {
    Settings s;
    s.endpoint = server.endpoint();
    s.logger = &log_.logger;
    return s;
  }

  // A hub holding `files` under /org/tiny/resolve/main/.
  static TestServer::Handler Hub(std::map<std::string, std::string> files) {
    // The map is moved into the lambda, so the handler owns its files after Hub returns. Only an
    // exact name under the prefix gets 200, and every other path gets 404.
    return [files = std::move(files)](const HttpRequest& request, Connection& c) {
      const std::string prefix = "/org/tiny/resolve/main/";
      if (request.path.starts_with(prefix)) {
        auto it = files.find(request.path.substr(prefix.size()));
        if (it != files.end()) {
          c.Respond("200 OK", it->second);
          return;
        }
      }
      c.Respond("404 Not Found", "Entry not found");
    };
  }

  // Members are initialised in declaration order. temp_ must come first because root_ reads its
  // path, and models_ is derived from root_. models_ itself is not created, so Download has to
  // create it.
  testing_support::TempFolder temp_;
  fs::path root_ = temp_.path();
  fs::path models_ = root_ / "models";
  LogCapture log_;
};

// This config is 41 bytes, which is where "41 B (100%) downloaded" in the first test comes from.
const std::string kBertConfig = R"({"model_type": "bert", "hidden_size": 32})";

TEST_F(DownloaderTest, FetchesConfigThenTheFilesOfTheModelType) {
  const std::string weights = Bytes(5000, 'a');
  TestServer server(Hub({{"config.json", kBertConfig},
                         {"pytorch_model.bin", weights},
                         {"vocab.txt", "[PAD]\n[UNK]\n"},
                         {"tokenizer_config.json", "{}"}}));
  // An empty token with overwrite false is the plain case. The bert table lists the weights,
  // vocab.txt and tokenizer_config.json.
  ASSERT_TRUE(Download(models_.string(), "org/tiny", false, "", SettingsFor(server)).ok());

  // The config comes first, since its model_type picks the other files, which then follow in table
  // order.
  EXPECT_THAT(server.paths(), ElementsAre("/org/tiny/resolve/main/config.json",
                                          "/org/tiny/resolve/main/pytorch_model.bin",
                                          "/org/tiny/resolve/main/vocab.txt",
                                          "/org/tiny/resolve/main/tokenizer_config.json"));
  for (const HttpRequest& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    // With an empty token, no Authorization header is sent on any request.
    EXPECT_EQ(r.headers.count("authorization"), 0u);
  }
  const fs::path folder = models_ / "org" / "tiny";
  // Only the finished files are present, with no temporary left beside them.
  EXPECT_THAT(Listing(folder), ElementsAre("config.json", "pytorch_model.bin",
                                           "tokenizer_config.json", "vocab.txt"));
  EXPECT_EQ(ReadFile(folder / "pytorch_model.bin"), weights);
  EXPECT_EQ(ReadFile(folder / "config.json"), kBertConfig);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Masks off the bits that rwxr-xr-x allows, so any group or other write bit fails the check. For
  // example, 0775 & ~0755 leaves 0020.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);

  const std::string url = server.endpoint() + "/org/tiny/resolve/main/";
  const std::string dest = folder.string() + "/";
  // Each file gets one "downloading" record and one closing progress record. 5000 bytes is 4.88
  // KiB (5000/1024 = 4.883), "[PAD]\n[UNK]\n" is 12 B, and "{}" is 2 B.
  EXPECT_THAT(
      log_.Summaries(),
      ElementsAre(
          "downloading url=" + url + "config.json destination=" + dest + "config.json",
          "41 B (100%) downloaded",
          "downloading url=" + url + "pytorch_model.bin destination=" + dest + "pytorch_model.bin",
          "4.88 KiB (100%) downloaded",
          "downloading url=" + url + "vocab.txt destination=" + dest + "vocab.txt",
          "12 B (100%) downloaded",
          "downloading url=" + url + "tokenizer_config.json destination=" + dest +
              "tokenizer_config.json",
          "2 B (100%) downloaded"));
}

// Every file, config included, is already on disk, so the model type is read from the local
// config.
TEST_F(DownloaderTest, PresentFilesAreKeptUnlessOverwriting) {
  TestServer server(Hub({{"config.json", R"({"model_type": "pegasus"})"},
                         {"pytorch_model.bin", "new weights"},
                         {"spiece.model", "new pieces"}}));
  const fs::path folder = models_ / "org" / "tiny";
  fs::create_directories(folder);
  WriteFile(folder / "config.json", R"({"model_type": "pegasus"})");
  WriteFile(folder / "pytorch_model.bin", "old weights");
  WriteFile(folder / "spiece.model", "old pieces");

  ASSERT_TRUE(Download(models_.string(), "org/tiny", false, "", SettingsFor(server)).ok());
  // No request at all: even the config is not fetched when present and overwrite is off.
  EXPECT_TRUE(server.requests().empty());
  const std::string dest = folder.string() + "/";
  EXPECT_THAT(
      log_.Summaries(),
      ElementsAre("model file already exists, skipping download file=" + dest + "config.json",
                  "model file already exists, skipping download file=" + dest + "pytorch_model.bin",
                  "model file already exists, skipping download file=" + dest + "spiece.model"));
  EXPECT_EQ(ReadFile(folder / "pytorch_model.bin"), "old weights");

  // Overwriting fetches everything again, with the access token.
  ASSERT_TRUE(Download(models_.string(), "org/tiny", true, "secret", SettingsFor(server)).ok());
  // Overwriting fetches the config and both pegasus files again, three requests in all.
  ASSERT_EQ(server.requests().size(), 3u);
  for (const HttpRequest& r : server.requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer secret");
  }
  EXPECT_EQ(ReadFile(folder / "pytorch_model.bin"), "new weights");
  EXPECT_EQ(ReadFile(folder / "spiece.model"), "new pieces");
  // The replacements leave no temporary files behind.
  EXPECT_THAT(Listing(folder), ElementsAre("config.json", "pytorch_model.bin", "spiece.model"));
}

TEST_F(DownloaderTest, FollowsRedirects) {
  // Counts the requests under /loop. Each answer redirects to a new /loopN path, so the chain
  // never repeats a URL.
  int hops_left = 0;
  TestServer server([&](const HttpRequest& request, Connection& c) {
    if (request.path == "/org/tiny/resolve/main/config.json") {
      // A relative Location, resolved against the test server, so the redirect stays on the same
      // host and the token is still sent (checked below).
      c.Respond("302 Found", "redirecting", "Location: /storage/abc?sig=1\r\n");
    } else if (request.path == "/storage/abc?sig=1") {
      c.Respond("200 OK", R"({"model_type": "gpt2"})");
    } else if (request.path.starts_with("/loop")) {
      ++hops_left;
      c.Respond("307 Temporary Redirect", "",
                "Location: /loop" + std::to_string(hops_left) + "\r\n");
    }
  });
  auto status = Download(models_.string(), "org/tiny", false, "tok", SettingsFor(server));
  ASSERT_FALSE(status.ok());
  // The type is read from the file that the redirect led to; that file stays.
  EXPECT_EQ(status.error().message(), "unsupported model type for download: \"gpt2\"");
  EXPECT_THAT(server.paths(),
              ElementsAre("/org/tiny/resolve/main/config.json", "/storage/abc?sig=1"));
  EXPECT_EQ(server.requests()[1].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(ReadFile(models_ / "org" / "tiny" / "config.json"), R"({"model_type": "gpt2"})");

  // Redirects without end stop after ten.
  Settings settings = SettingsFor(server);
  // With this endpoint, the model path itself starts with /loop, so the very first request enters
  // the chain.
  settings.endpoint = server.endpoint() + "/loop";
  status = Download((root_ / "other").string(), "m", false, "", settings);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message(), StartsWith("error getting \"" + settings.endpoint +
                                                   "/m/resolve/main/config.json\": "));
  // Eleven requests means the first plus ten followed redirects before the client gave up.
  EXPECT_EQ(hops_left, 11);
  // The model folder is created, but the failed config leaves nothing in it.
  EXPECT_THAT(Listing(root_ / "other" / "m"), ElementsAre());
}

TEST_F(DownloaderTest, FailedDownloadsLeaveNoFile) {
  const std::string weights = Bytes(5000, 'w');
  // Every model's config.json succeeds. The path prefix chooses how the weights fail.
  TestServer server([&](const HttpRequest& request, Connection& c) {
    const std::string& p = request.path;
    if (p.ends_with("/config.json")) {
      c.Respond("200 OK", kBertConfig);
    } else if (p.starts_with("/missing/")) {
      c.Respond("404 Not Found", "Entry not found");
    } else if (p.starts_with("/cut/")) {
      // Declares 5000 bytes, sends 1000 and hangs up.
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n");
      // The handler returns after 1000 of the 5000 declared bytes, so the client sees a body
      // shorter than its Content-Length.
      c.Send(weights.substr(0, 1000));
    } else if (p.starts_with("/refused/")) {
      c.Respond("403 Forbidden", "");
    }
  });
  struct Case {
    const char* model;
    std::string error;  // expected message, or its start when it ends in "..."
  };
  auto url = [&](const std::string& model) {
    // common::Quote wraps the URL as the error messages do, in double quotes (compare the literal
    // prefix in the checksum test).
    return common::Quote(server.endpoint() + "/" + model + "/resolve/main/pytorch_model.bin");
  };
  const Case cases[] = {
      {"missing", url("missing") + " responded with 404 Not Found"},
      {"refused", url("refused") + " responded with 403 Forbidden"},
      {"cut", "error downloading " + url("cut") + " to " +
                  common::Quote((models_ / "cut" / "pytorch_model.bin").string()) + ": ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto status = Download(models_.string(), c.model, false, "", SettingsFor(server));
    ASSERT_FALSE(status.ok());
    // The cut case's message ends in a transport error that is not fixed, so only its start is
    // compared.
    if (c.error.ends_with("...")) {
      EXPECT_THAT(status.error().message(), StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(status.error().message(), c.error);
    }
    // After each failure only the config remains: no partial weights and no temporary file.
    EXPECT_THAT(Listing(models_ / c.model), ElementsAre("config.json"));
  }
  // A refused file gets no progress record; the cut one gets its record at the end.
  auto summaries = log_.Summaries();
  // 1000 of 5000 bytes is 20%, shown against 4.88 KiB. The cut file gets exactly one such record,
  // the closing one, because the default interval is longer than the transfer.
  EXPECT_EQ(std::count(summaries.begin(), summaries.end(), "1000 B of 4.88 KiB (20%) downloaded"),
            1);
  // The 404 and 403 answers fail before any body, so those files get no progress record.
  EXPECT_EQ(
      std::count_if(summaries.begin(), summaries.end(),
                    [](const std::string& s) { return s.find("downloaded") != std::string::npos; }),
      4);  // three configs and the cut file

  // A failed overwrite keeps the complete file that was there.
  WriteFile(models_ / "cut" / "pytorch_model.bin", weights);
  ASSERT_FALSE(Download(models_.string(), "cut", true, "", SettingsFor(server)).ok());
  EXPECT_EQ(ReadFile(models_ / "cut" / "pytorch_model.bin"), weights);
  EXPECT_THAT(Listing(models_ / "cut"), ElementsAre("config.json", "pytorch_model.bin"));
}

TEST_F(DownloaderTest, BodyWithoutDeclaredLengthAndSlowProgress) {
  const std::string body = Bytes(3000, 'x');
  TestServer server([&](const HttpRequest& request, Connection& c) {
    if (request.path.ends_with("/config.json")) {
      // No length: the body ends when the connection closes.
      c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"model_type\": \"bart\"}");
      return;
    }
    if (!request.path.ends_with("/merges.txt")) {
      // Every bart file other than merges.txt gets a small complete body.
      c.Respond("200 OK", "{}");
      return;
    }
    // 3000 bytes in six slow chunks with a declared length.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nConnection: close\r\n\r\n");
    // Six 500-byte chunks 60 ms apart take about 360 ms, so a 50 ms progress interval fires
    // several times during the transfer.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      c.Send(std::string_view(body).substr(static_cast<size_t>(i) * 500, 500));
    }
  });
  Settings settings = SettingsFor(server);
  // This interval is shorter than the gaps between chunks, so intermediate records are produced.
  settings.progress_interval = std::chrono::milliseconds(50);
  ASSERT_TRUE(Download(models_.string(), "org/tiny", false, "", settings).ok());
  EXPECT_EQ(ReadFile(models_ / "org" / "tiny" / "merges.txt"), body);

  // The config's records: downloading, then "22 B downloaded" at least once (the period is short).
  std::vector<std::string> summaries = log_.Summaries();
  ASSERT_GE(summaries.size(), 2u);
  EXPECT_THAT(summaries[0], StartsWith("downloading url="));
  // The config arrives at once, so its record comes from the final stop, not from a tick.
  EXPECT_EQ(summaries[1], "22 B downloaded");
  // The last file: several records while it trickles in, the last one at 100%.
  auto last = std::find_if(summaries.rbegin(), summaries.rend(),
                           [](const std::string& s) { return s.starts_with("downloading"); });
  std::vector<std::string> progress(summaries.rbegin(), last);
  std::reverse(progress.begin(), progress.end());
  ASSERT_GE(progress.size(), 3u);
  // 3000 bytes is 2.93 KiB (3000/1024 = 2.930).
  EXPECT_EQ(progress.back(), "2.93 KiB (100%) downloaded");
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    // A tick that lands after all bytes arrived prints the 100% form, so either form is accepted
    // before the final record.
    EXPECT_THAT(progress[i], MatchesRegex("[0-9.]+ (B|KiB) of 2\\.93 KiB \\([0-9]+%\\) downloaded|"
                                          "2\\.93 KiB \\(100%\\) downloaded"));
  }
}

TEST_F(DownloaderTest, FolderAndNetworkErrors) {
  TestServer server(Hub({{"config.json", kBertConfig}}));

  // The models folder is a file.
  WriteFile(root_ / "file", "x");
  // The models folder is a plain file, so creating models/org/tiny beneath it fails with "not a
  // directory".
  auto status = Download((root_ / "file").string(), "org/tiny", false, "", SettingsFor(server));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "error creating model path \"" + (root_ / "file").string() +
                                          "/org/tiny\": mkdir " + (root_ / "file").string() +
                                          ": not a directory");

  // A folder where a file belongs is not taken as present.
  fs::create_directories(models_ / "org" / "tiny" / "config.json");
  status = Download(models_.string(), "org/tiny", false, "", SettingsFor(server));
  ASSERT_FALSE(status.ok());
  const std::string config = (models_ / "org" / "tiny" / "config.json").string();
  EXPECT_EQ(status.error().message(),
            "error creating file \"" + config + "\": open " + config + ": is a directory");
  // The file open happens before any request, so the server never sees one.
  EXPECT_TRUE(server.requests().empty());

  // Nobody listening.
  Settings settings = SettingsFor(server);
  {
    // The server is destroyed at the end of this scope, so its endpoint names a port with nobody
    // listening.
    TestServer gone([](const HttpRequest&, Connection&) {});
    settings.endpoint = gone.endpoint();
  }
  status = Download((root_ / "net").string(), "m", false, "", settings);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message(), StartsWith("error getting \"" + settings.endpoint +
                                                   "/m/resolve/main/config.json\": "));
  // A refused connection leaves the model folder empty.
  EXPECT_THAT(Listing(root_ / "net" / "m"), ElementsAre());
}

// The .invalid names cannot resolve, so any answer must come through the proxy taken from
// http_proxy and https_proxy. no_proxy is cleared so it cannot exempt the hub.
TEST_F(DownloaderTest, ProxyFromTheEnvironment) {
  TestServer proxy([](const HttpRequest& request, Connection& c) {
    if (request.method == "CONNECT") {
      // Agrees to tunnel, then hangs up before any TLS.
      c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
      return;
    }
    c.Respond("200 OK", R"({"model_type": "gpt2"})");
  });
  ::setenv("http_proxy", proxy.endpoint().c_str(), 1);
  ::setenv("https_proxy", proxy.endpoint().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Settings is built without SettingsFor because the endpoints here are not a test server.
  Settings settings;
  settings.logger = &log_.logger;
  settings.endpoint = "http://hub.invalid";
  auto plain = Download((root_ / "a").string(), "m", false, "", settings);
  settings.endpoint = "https://hub.invalid";
  // Both downloads run before any assertion, so the proxy variables are unset again even when a
  // check below fails.
  auto tls = Download((root_ / "b").string(), "m", false, "", settings);
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");

  ASSERT_FALSE(plain.ok());
  // This error shows the plain HTTP config reached the client through the proxy, whose answer
  // names gpt2.
  EXPECT_EQ(plain.error().message(), "unsupported model type for download: \"gpt2\"");
  ASSERT_FALSE(tls.ok());
  // The tunnel broke before the hub answered: no answer, no file.
  EXPECT_THAT(tls.error().message(),
              StartsWith("error getting \"https://hub.invalid/m/resolve/main/config.json\": "));
  // The proxy agreed to tunnel, then closed before TLS, so no config was written.
  EXPECT_THAT(Listing(root_ / "b" / "m"), ElementsAre());
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A plain request through the proxy carries the absolute URL as its path.
  EXPECT_EQ(requests[0].path, "http://hub.invalid/m/resolve/main/config.json");
  EXPECT_EQ(requests[1].method, "CONNECT");
  // HTTPS goes through a CONNECT tunnel to host:443.
  EXPECT_EQ(requests[1].path, "hub.invalid:443");
}

// Returns common::Sha256::Hex of the digest of data, in the same form that the expected error
// messages embed.
std::string Sha256Hex(std::string_view data) {
  common::Sha256 h;
  h.Update(data);
  return common::Sha256::Hex(h.Finish());
}

std::string Upper(std::string text) {
  // Converts through unsigned char because std::toupper is undefined for negative char values.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each file is checked against what the hub declares (the body's length, the linked file's size,
// a SHA-256 in X-Linked-Etag or ETag); nothing that fails the check is kept.
TEST_F(DownloaderTest, FilesAreCheckedAgainstWhatTheHubDeclares) {
  const std::string weights = Bytes(5000, 'w');
  std::string corrupt = weights;
  // Flips one bit in the middle, keeping the length, so only the hash check can catch it.
  corrupt[2500] ^= 1;
  const std::string sha = Sha256Hex(weights);
  // The hub's answer for a large file: a redirect that declares the linked file.
  const std::string linked = "X-Linked-Size: 5000\r\nX-Linked-Etag: \"" + sha + "\"\r\nETag: \"" +
                             sha + "\"\r\n";
  TestServer server([&](const HttpRequest& request, Connection& c) {
    const std::string& p = request.path;
    // The first path segment, e.g. "lfs" from "/lfs/resolve/main/pytorch_model.bin". /cdn/ paths
    // are answered before model is used.
    const std::string model = p.substr(1, p.find('/', 1) - 1);
    // The (void) cast lets each branch answer and return from the void handler in one statement.
    if (p.ends_with("/config.json")) return (void)c.Respond("200 OK", kBertConfig);
    if (p.ends_with("/vocab.txt") || p.ends_with("/tokenizer_config.json")) {
      return (void)c.Respond("200 OK", "{}");
    }
    if (p.starts_with("/cdn/")) {
      if (p == "/cdn/good") return (void)c.Respond("200 OK", weights);
      if (p == "/cdn/good-other-etag") {
        return (void)c.Respond("200 OK", weights, "ETag: \"" + Sha256Hex("other") + "\"\r\n");
      }
      if (p == "/cdn/corrupt") return (void)c.Respond("200 OK", corrupt);
      if (p == "/cdn/cut") {
        // No declared length: the body ends when the connection closes.
        c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        return (void)c.Send(weights.substr(0, 1000));
      }
    }
    // The LFS-style models answer with a 302 that declares the linked file's size and hash, then
    // point to a /cdn/ body that may be good, differently tagged, corrupt or cut.
    if (model == "lfs" || model == "lfs-other-etag" || model == "lfs-corrupt" || model == "lfs-cut") {
      const std::string target = model == "lfs"              ? "good"
                                 : model == "lfs-other-etag" ? "good-other-etag"
                                 : model == "lfs-corrupt"    ? "corrupt"
                                                             : "cut";
      return (void)c.Respond("302 Found", "", linked + "Location: /cdn/" + target + "\r\n");
    }
    if (model == "weak-etag") {
      // A weak ETag with an uppercase hash still counts as a declared SHA-256 of the weights, and
      // the body matches it.
      return (void)c.Respond("200 OK", weights, "ETag: W/\"" + Upper(sha) + "\"\r\n");
    }
    // The ETag declares the hash of the good weights while the body is corrupt, so the check
    // fails.
    if (model == "etag-mismatch") return (void)c.Respond("200 OK", corrupt, "ETag: \"" + sha + "\"\r\n");
    if (model == "git-etag") {
      // A 40-hex ETag is not a SHA-256, so the corrupt body is kept unchecked.
      return (void)c.Respond("200 OK", corrupt, "ETag: \"0123456789abcdef0123456789abcdef01234567\"\r\n");
    }
    if (model == "chunked-cut") {
      // Announces one 500-byte chunk (hex 1f4), sends it, then closes without the terminating
      // zero-size chunk. The transport error text is not fixed, so only the prefix is checked.
      c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      c.Send("1f4\r\n" + weights.substr(0, 500) + "\r\n");
      return;
    }
    c.Respond("404 Not Found", "");
  });
  struct Case {
    std::string model;
    std::string error;  // empty: kept; ends in "...": the message's start
  };
  // Hash errors name the content's actual hash first, then the declared one.
  const std::string declared_sha = ", the hub declared " + sha;
  const std::vector<Case> cases = {
      {"lfs", ""},
      {"lfs-other-etag", ""},  // the hub's declaration wins over the ETag of the server it sends to
      {"weak-etag", ""},
      {"git-etag", ""},  // not a SHA-256: nothing to check
      {"lfs-corrupt", "content has SHA-256 " + Sha256Hex(corrupt) + declared_sha},
      {"etag-mismatch", "content has SHA-256 " + Sha256Hex(corrupt) + declared_sha},
      {"lfs-cut", "body ended after 1000 of 5000 bytes"},
      {"chunked-cut", "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const fs::path folder = models_ / c.model;
    auto status = Download(models_.string(), c.model, false, "", SettingsFor(server));
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.error().message();
      // Only git-etag keeps different bytes, since nothing could be checked for it.
      EXPECT_EQ(ReadFile(folder / "pytorch_model.bin"), c.model == "git-etag" ? corrupt : weights);
      EXPECT_THAT(Listing(folder), ElementsAre("config.json", "pytorch_model.bin",
                                               "tokenizer_config.json", "vocab.txt"));
      continue;
    }
    ASSERT_FALSE(status.ok());
    // Every failure message names the source URL and the final destination, not the temporary
    // file.
    const std::string prefix = "error downloading \"" + server.endpoint() + "/" + c.model +
                               "/resolve/main/pytorch_model.bin\" to \"" +
                               (folder / "pytorch_model.bin").string() + "\": ";
    if (c.error.ends_with("...")) {
      EXPECT_THAT(status.error().message(), StartsWith(prefix));
    } else {
      EXPECT_EQ(status.error().message(), prefix + c.error);
    }
    // A rejected file leaves only the config behind. The later files are not fetched after the
    // weights fail.
    EXPECT_THAT(Listing(folder), ElementsAre("config.json"));
  }
}

TEST(DeclaredSha256Test, ETagForms) {
  const std::string sha = "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318";
  // Accepted: bare, quoted, and weak uppercase with surrounding whitespace. Rejected: a 40-hex id,
  // a suffixed digest, a non-hex character at full length, and empty.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {sha, sha},
      {"\"" + sha + "\"", sha},
      {" W/\"" + Upper(sha) + "\"\r\n", sha},
      {"\"" + sha.substr(0, 40) + "\"", std::nullopt},      // a git object id
      {"\"" + sha + "-2\"", std::nullopt},                  // a multipart digest
      {"\"" + sha.substr(1) + "g\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [etag, want] : cases) EXPECT_EQ(DeclaredSha256(etag), want) << etag;
}

TEST_F(DownloaderTest, TimeLimits) {
  const std::string body = Bytes(5000, 'b');
  TestServer server([&](const HttpRequest& request, Connection& c) {
    const std::string model = request.path.substr(1, request.path.find('/', 1) - 1);
    // Never answers even the config, so the stall hits while waiting for headers and the error is
    // "error getting".
    if (model == "silent") return c.WaitForClose();
    if (request.path.ends_with("/config.json")) return (void)c.Respond("200 OK", kBertConfig);
    if (!request.path.ends_with("/pytorch_model.bin")) return (void)c.Respond("200 OK", "{}");
    if (model == "stalls") {
      // Headers and 100 bytes, then silence, so the stall fires after the body has started, giving
      // "error downloading".
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n");
      c.Send(body.substr(0, 100));
      return c.WaitForClose();
    }
    if (model == "trickles") {
      // 20 bytes every 50 ms: 400 bytes a second, and never a pause of note.
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n");
      while (c.Send(body.substr(0, 20))) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    if (model == "trickles-headers") {
      // A header line every 50 ms (400 bytes a second) for five seconds, then the file.
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n");
      for (int i = 0; i < 100 && c.Send("X-Padding: 0123456\r\n"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      c.Send("\r\n");
      return (void)c.Send(body);
    }
    // Slow yet fast enough: 5000 bytes in ten pieces over half a second.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c.Send(std::string_view(body).substr(static_cast<size_t>(i) * 500, 500));
    }
  });
  Settings settings = SettingsFor(server);
  // The rate floor is left at its default, which the messages show as 1.00 KiB/s.
  settings.stall_timeout = std::chrono::milliseconds(300);
  settings.rate_window = std::chrono::milliseconds(1000);
  struct Case {
    std::string model;
    std::string error;  // empty: the file arrives
  };
  auto url = [&](const std::string& model, const std::string& file) {
    return "\"" + server.endpoint() + "/" + model + "/resolve/main/" + file + "\"";
  };
  auto dest = [&](const std::string& model) {
    return "\"" + (models_ / model / "pytorch_model.bin").string() + "\"";
  };
  const Case cases[] = {
      {"silent", "error getting " + url("silent", "config.json") + ": no data received for 0.3 s"},
      {"stalls", "error downloading " + url("stalls", "pytorch_model.bin") + " to " +
                     dest("stalls") + ": no data received for 0.3 s"},
      {"trickles", "error downloading " + url("trickles", "pytorch_model.bin") + " to " +
                       dest("trickles") + ": average rate below 1.00 KiB/s for 1 s"},
      {"trickles-headers", "error getting " + url("trickles-headers", "pytorch_model.bin") +
                               ": average rate below 1.00 KiB/s for 1 s"},
      {"steady", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const auto start = std::chrono::steady_clock::now();
    auto status = Download(models_.string(), c.model, false, "", settings);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.error().message();
      EXPECT_EQ(ReadFile(models_ / c.model / "pytorch_model.bin"), body);
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.error);
    // Failures must come from these limits, not from longer defaults or a hang.
    EXPECT_LT(took, std::chrono::seconds(10));
    // No failed case leaves a temporary file in the model folder.
    for (const std::string& name : Listing(models_ / c.model)) {
      EXPECT_FALSE(IsTemporaryName(name)) << name;
    }
  }
}

// A real run of the downloader in a child process, interrupted in the middle of a file. Nothing
// here depends on timing: the server sends the weights' first bytes and then nothing more until
// the child is gone, and the test waits for those bytes to reach the child's temporary file.
class InterruptedRunTest : public DownloaderTest {
 protected:
  // A download child; killed and reaped when the test ends early, so that no child outlives the
  // test and the servers, which wait for its connections to close, can stop.
  class Child {
   public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills and reaps a child still running, so no child keeps a connection that a server waits
    // on.
    ~Child() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    // Ends the child with `sig`; true when it died of that signal.
    bool Kill(int sig) {
      // Fails without signalling when the child was already reaped or kill fails.
      if (pid <= 0 || ::kill(pid, sig) != 0) return false;
      int status = 0;
      const pid_t reaped = ::waitpid(pid, &status, 0);
      // pid is reset only once reaped, so the destructor never signals a pid that may have been
      // reused.
      if (reaped == pid) pid = -1;
      return reaped > 0 && WIFSIGNALED(status) && WTERMSIG(status) == sig;
    }
    pid_t pid = -1;  // -1 once reaped
  };

  // A server whose weights never finish: the headers promise 1,000,000 bytes, the first 100 follow,
  // then nothing until the client closes the connection.
  static TestServer::Handler EndlessWeights() {
    return [](const HttpRequest& request, Connection& c) {
      // Any other path gets a promise of 1,000,000 bytes and 100 of them. The && skips the wait if
      // a send already failed because the client closed.
      if (request.path.ends_with("/config.json")) return (void)c.Respond("200 OK", kBertConfig);
      if (c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n") &&
          c.Send(Bytes(100, 'k'))) {
        c.WaitForClose();
      }
    };
  }

  // Starts `child` on `server`'s model "org/tiny" and waits until its temporary file of the
  // weights holds data, whose name goes to `temp_name`; fails when the child ends first.
  void StartChild(const TestServer& server, Child& child, std::string& temp_name) {
    testing_support::Spec spec;
    // The arguments follow the helper's usage: endpoint, models folder, model name, and no
    // "no-threads".
    spec.argv = {DOWNLOAD_CHILD, server.endpoint(), models_.string(), "org/tiny"};
    spec.env = testing_support::Environment({});
    spec.out_path = "/dev/null";
    spec.err_path = "/dev/null";
    child.pid = testing_support::Start(spec);
    // ASSERT only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_GT(child.pid, 0);
    const fs::path folder = models_ / "org" / "tiny";
    // The bound only keeps a broken build from hanging; the bytes come at once.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Polls every 5 ms for a temporary weights file with data, which means the first 100 bytes
    // reached it. The error-code overloads keep a not-yet-created folder from throwing.
    while (temp_name.empty()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename();
        std::error_code size_ec;
        const std::uintmax_t size = entry.file_size(size_ec);
        if (name.starts_with(".pytorch_model.bin.") && name.ends_with(".download") && !size_ec &&
            size > 0) {
          temp_name = name;
        }
      }
      if (!temp_name.empty()) break;
      int status = 0;
      // waitpid with WNOHANG returns 0 while the child still runs. Any other value means it ended
      // before writing.
      ASSERT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << "the download child ended early";
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no weights reached the child";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST_F(InterruptedRunTest, TemporaryFilesNeverOutliveTheirRun) {
  TestServer slow(EndlessWeights());
  const std::string weights = Bytes(5000, 'k');
  TestServer hub(Hub({{"config.json", kBertConfig},
                      {"pytorch_model.bin", weights},
                      {"vocab.txt", "[PAD]\n"},
                      {"tokenizer_config.json", "{}"}}));
  const fs::path folder = models_ / "org" / "tiny";

  // SIGTERM: the run removes its temporary file on the way out. While it runs, its file is not
  // taken for a stale one.
  {
    Child child;
    std::string temp_name;
    ASSERT_NO_FATAL_FAILURE(StartChild(slow, child, temp_name));
    // The running child's file is not removed as stale, so the call returns an empty list.
    EXPECT_THAT(common::RemoveStaleTempFiles(folder.string(), IsTemporaryName), ElementsAre());
    EXPECT_THAT(Listing(folder), ElementsAre(temp_name, "config.json"));
    // Kill returns true only if the child died of SIGTERM itself, after removing its temporary
    // file.
    ASSERT_TRUE(child.Kill(SIGTERM));
    EXPECT_THAT(Listing(folder), ElementsAre("config.json"));
  }

  // SIGKILL leaves the file; the next run removes it and completes the model.
  Child child;
  std::string temp_name;
  ASSERT_NO_FATAL_FAILURE(StartChild(slow, child, temp_name));
  // SIGKILL cannot be handled, so the temporary file stays behind.
  ASSERT_TRUE(child.Kill(SIGKILL));
  EXPECT_THAT(Listing(folder), ElementsAre(temp_name, "config.json"));
  // The next run uses the complete hub, removes the leftover file and fetches everything.
  ASSERT_TRUE(Download(models_.string(), "org/tiny", false, "", SettingsFor(hub)).ok());
  EXPECT_THAT(Listing(folder), ElementsAre("config.json", "pytorch_model.bin",
                                           "tokenizer_config.json", "vocab.txt"));
  EXPECT_EQ(ReadFile(folder / "pytorch_model.bin"), weights);
  const std::vector<std::string> summaries = log_.Summaries();
  ASSERT_FALSE(summaries.empty());
  // The removal is the run's first record, before any download.
  EXPECT_EQ(summaries[0], "removed a temporary file left by an interrupted run file=" +
                              (folder / temp_name).string());
}

// A thread that the system cannot start (the progress reporter's) fails the file with a message,
// like any other failure of the environment, and leaves nothing of it behind.
TEST_F(DownloaderTest, AThreadThatCannotStartFailsTheFile) {
  TestServer hub(Hub({{"config.json", kBertConfig}}));
  testing_support::Spec spec;
  // With "no-threads", the helper makes every new thread ask for an impossible stack, so the
  // progress reporter cannot start.
  spec.argv = {DOWNLOAD_CHILD, hub.endpoint(), models_.string(), "org/tiny", "no-threads"};
  spec.env = testing_support::Environment({});
  spec.out_path = "/dev/null";
  spec.err_path = (root_ / "stderr").string();
  const testing_support::Ended ended = testing_support::Run(spec);
  EXPECT_EQ(ended.signal, 0);
  // Exit status 1 is the helper's code for a failed Download, and signal 0 means it exited
  // normally.
  EXPECT_EQ(ended.status, 1);
  const fs::path folder = models_ / "org" / "tiny";
  // The leading newline requires the message to start a line of stderr. It fails on config.json,
  // the first file.
  EXPECT_THAT(ended.err, HasSubstr("\nerror downloading \"" + hub.endpoint() +
                                   "/org/tiny/resolve/main/config.json\" to \"" +
                                   (folder / "config.json").string() +
                                   "\": cannot start the progress reporter: "));
  // The model folder exists but holds nothing, not even the config.
  EXPECT_THAT(Listing(folder), ElementsAre());
}

TEST(IsTemporaryNameTest, DownloadAndModelFileTemporaries) {
  // Both forms start with a dot: a name with a ".download" suffix, or a ".tmp-" part.
  EXPECT_TRUE(IsTemporaryName(".pytorch_model.bin.0123456789abcdef.download"));
  EXPECT_TRUE(IsTemporaryName(".pytorch_model.bin.1a2b3c4d.download"));  // older runs' form
  EXPECT_TRUE(IsTemporaryName(".mirel_model.bin.tmp-0123456789abcdef"));
  EXPECT_TRUE(IsTemporaryName(".mirel_model.bin.tmp-4242-0-1f2e3d"));  // older runs' form
  EXPECT_FALSE(IsTemporaryName("pytorch_model.bin"));
  EXPECT_FALSE(IsTemporaryName(".lock"));
  // A name without the leading dot, or a dotted name without the markers, is not temporary.
  EXPECT_FALSE(IsTemporaryName("notes.download"));
  EXPECT_FALSE(IsTemporaryName(".notes.tmp-x"));
}

// libcurl is opened only when a transfer starts; a library that cannot be opened, or that lacks a
// function, is a clear error rather than a crash.
TEST(CurlLibraryTest, OpensTheSystemLibraryAndReportsFailures) {
  auto curl = LoadCurl();
  ASSERT_TRUE(curl.ok()) << curl.error().message();
  EXPECT_NE((*curl)->easy_init, nullptr);
  // A second LoadCurl returns the same loaded library.
  EXPECT_EQ(LoadCurl().value(), *curl);

  // The message is a prefix followed by the loader's own error text.
  auto missing = OpenCurlLibrary("libkestrune-no-such-library.so.1");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(),
              StartsWith("cannot load libcurl: libkestrune-no-such-library.so.1: "));

  // A library without the functions: the C library itself.
  auto wrong = OpenCurlLibrary("libc.so.6");
  ASSERT_FALSE(wrong.ok());
  // libc loads fine but lacks the first required function, so the error names it.
  EXPECT_EQ(wrong.error().message(), "cannot load libcurl: libc.so.6 lacks curl_easy_init");
}

TEST(HumanizeBytesSizeTest, BinaryUnitsWithTwoDecimals) {
  // Below 1024, bytes print whole. Above, values divide by 1024 per unit with two decimals. For
  // example, 90868376/1048576 = 86.659 gives 86.66, and 1048575 stays 1024.00 KiB because it is
  // below one MiB.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1152, "1.12 KiB"},  // 1.125: the tie goes to the even digit
      {1176, "1.15 KiB"},
      {5000, "4.88 KiB"},
      {1048575, "1024.00 KiB"},
      {1048576, "1.00 MiB"},
      {90868376, "86.66 MiB"},
      {1073741824, "1.00 GiB"},
      {5 * 1073741824LL + 536870912, "5.50 GiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(humanizeBytesSize(n), text) << n;
}

TEST(DownloadProgressTest, RecordsAtStop) {
  struct Case {
    std::int64_t declared;
    std::int64_t copied;
    std::string message;
  };
  // -1 means no declared length, so no total or percentage. Percentages are truncated: 2 of 3 is
  // 66%. A declared 0 with 0 copied counts as 100%.
  const Case cases[] = {
      {-1, 3000, "2.93 KiB downloaded"},
      {5000, 5000, "4.88 KiB (100%) downloaded"},
      {2048, 1024, "1.00 KiB of 2.00 KiB (50%) downloaded"},
      {3, 2, "2 B of 3 B (66%) downloaded"},
      {0, 0, "0 B (100%) downloaded"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The 3 s interval outlasts the test, so the only record comes from Stop.
    downloadProgress progress(c.declared, log.logger, std::chrono::seconds(3));
    ASSERT_TRUE(progress.Start().ok());
    progress.Write(static_cast<size_t>(c.copied));
    progress.Stop();
    progress.Stop();  // a second stop does nothing
    EXPECT_THAT(log.Summaries(), ElementsAre(c.message));
  }
}

TEST(FilesForModelTypeTest, Table) {
  EXPECT_THAT(*FilesForModelType("bert"),
              ElementsAre("pytorch_model.bin", "vocab.txt", "tokenizer_config.json"));
  EXPECT_THAT(*FilesForModelType("marian"),
              ElementsAre("pytorch_model.bin", "vocab.json", "source.spm", "target.spm"));
  // The lookup is case-sensitive, and unknown or empty types yield nullptr.
  EXPECT_EQ(FilesForModelType("Bert"), nullptr);
  EXPECT_EQ(FilesForModelType(""), nullptr);
  // bucketURL joins endpoint, model, revision and file around "/resolve/".
  EXPECT_EQ(
      bucketURL("https://huggingface.co", "sentence-transformers/all-MiniLM-L6-v2", "main",
                "config.json"),
      "https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/main/config.json");
}

}  // namespace
}  // namespace draventa::downloader
