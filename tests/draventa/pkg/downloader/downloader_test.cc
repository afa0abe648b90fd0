#include "draventa/pkg/downloader/downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "draventa/pkg/downloader/curl_library.h"
#include "draventa/pkg/downloader/progress.h"
#include "draventa/pkg/downloader/test_server.h"
#include "nlohmann/json.hpp"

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
  common::jsonlog::Logger logger{[this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }};

  std::vector<nlohmann::ordered_json> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : lines_) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }
  // Each record as "message" or "message key=value ..." without level and time, checking both.
  std::vector<std::string> Summaries() const {
    std::vector<std::string> out;
    for (const auto& record : records()) {
      EXPECT_EQ(record.begin().key(), "level");
      EXPECT_EQ(record["level"], "debug");
      std::string summary = record.value("message", "");
      for (const auto& [key, value] : record.items()) {
        if (key == "level" || key == "time" || key == "message") continue;
        summary += " " + key + "=" + value.get<std::string>();
      }
      out.push_back(summary);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Names in the folder, hidden ones included.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "downloader_test.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    models_ = root_ / "models";
  }
  void TearDown() override { fs::remove_all(root_); }

  Settings SettingsFor(const TestServer& server) {
    Settings s;
    s.endpoint = server.endpoint();
    s.logger = &log_.logger;
    return s;
  }

  // A hub holding `files` under /org/tiny/resolve/main/.
  static TestServer::Handler Hub(std::map<std::string, std::string> files) {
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

  fs::path root_;
  fs::path models_;
  LogCapture log_;
};

const std::string kBertConfig = R"({"model_type": "bert", "hidden_size": 32})";

TEST_F(DownloaderTest, FetchesConfigThenTheFilesOfTheModelType) {
  const std::string weights = Bytes(5000, 'a');
  TestServer server(Hub({{"config.json", kBertConfig},
                         {"pytorch_model.bin", weights},
                         {"vocab.txt", "[PAD]\n[UNK]\n"},
                         {"tokenizer_config.json", "{}"}}));
  ASSERT_TRUE(Download(models_.string(), "org/tiny", false, "", SettingsFor(server)).ok());

  EXPECT_THAT(server.paths(), ElementsAre("/org/tiny/resolve/main/config.json",
                                          "/org/tiny/resolve/main/pytorch_model.bin",
                                          "/org/tiny/resolve/main/vocab.txt",
                                          "/org/tiny/resolve/main/tokenizer_config.json"));
  for (const HttpRequest& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headers.count("authorization"), 0u);
  }
  const fs::path folder = models_ / "org" / "tiny";
  EXPECT_THAT(Listing(folder), ElementsAre("config.json", "pytorch_model.bin",
                                           "tokenizer_config.json", "vocab.txt"));
  EXPECT_EQ(ReadFile(folder / "pytorch_model.bin"), weights);
  EXPECT_EQ(ReadFile(folder / "config.json"), kBertConfig);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);

  const std::string url = server.endpoint() + "/org/tiny/resolve/main/";
  const std::string dest = folder.string() + "/";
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
  ASSERT_EQ(server.requests().size(), 3u);
  for (const HttpRequest& r : server.requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer secret");
  }
  EXPECT_EQ(ReadFile(folder / "pytorch_model.bin"), "new weights");
  EXPECT_EQ(ReadFile(folder / "spiece.model"), "new pieces");
  EXPECT_THAT(Listing(folder), ElementsAre("config.json", "pytorch_model.bin", "spiece.model"));
}

TEST_F(DownloaderTest, FollowsRedirects) {
  int hops_left = 0;
  TestServer server([&](const HttpRequest& request, Connection& c) {
    if (request.path == "/org/tiny/resolve/main/config.json") {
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
  settings.endpoint = server.endpoint() + "/loop";
  status = Download((root_ / "other").string(), "m", false, "", settings);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message(), StartsWith("error getting \"" + settings.endpoint +
                                                   "/m/resolve/main/config.json\": "));
  EXPECT_EQ(hops_left, 11);
  EXPECT_THAT(Listing(root_ / "other" / "m"), ElementsAre());
}

TEST_F(DownloaderTest, FailedDownloadsLeaveNoFile) {
  const std::string weights = Bytes(5000, 'w');
  TestServer server([&](const HttpRequest& request, Connection& c) {
    const std::string& p = request.path;
    if (p.ends_with("/config.json")) {
      c.Respond("200 OK", kBertConfig);
    } else if (p.starts_with("/missing/")) {
      c.Respond("404 Not Found", "Entry not found");
    } else if (p.starts_with("/cut/")) {
      // Declares 5000 bytes, sends 1000 and hangs up.
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n");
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
    if (c.error.ends_with("...")) {
      EXPECT_THAT(status.error().message(), StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(status.error().message(), c.error);
    }
    EXPECT_THAT(Listing(models_ / c.model), ElementsAre("config.json"));
  }
  // A refused file gets no progress record; the cut one gets its record at the end.
  auto summaries = log_.Summaries();
  EXPECT_EQ(std::count(summaries.begin(), summaries.end(), "1000 B of 4.88 KiB (20%) downloaded"),
            1);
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
      c.Respond("200 OK", "{}");
      return;
    }
    // 3000 bytes in six slow chunks with a declared length.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      c.Send(std::string_view(body).substr(static_cast<size_t>(i) * 500, 500));
    }
  });
  Settings settings = SettingsFor(server);
  settings.progress_interval = std::chrono::milliseconds(50);
  ASSERT_TRUE(Download(models_.string(), "org/tiny", false, "", settings).ok());
  EXPECT_EQ(ReadFile(models_ / "org" / "tiny" / "merges.txt"), body);

  // The config's records: downloading, then "22 B downloaded" at least once (the period is short).
  std::vector<std::string> summaries = log_.Summaries();
  ASSERT_GE(summaries.size(), 2u);
  EXPECT_THAT(summaries[0], StartsWith("downloading url="));
  EXPECT_EQ(summaries[1], "22 B downloaded");
  // The last file: several records while it trickles in, the last one at 100%.
  auto last = std::find_if(summaries.rbegin(), summaries.rend(),
                           [](const std::string& s) { return s.starts_with("downloading"); });
  std::vector<std::string> progress(summaries.rbegin(), last);
  std::reverse(progress.begin(), progress.end());
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), "2.93 KiB (100%) downloaded");
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_THAT(progress[i], MatchesRegex("[0-9.]+ (B|KiB) of 2\\.93 KiB \\([0-9]+%\\) downloaded|"
                                          "2\\.93 KiB \\(100%\\) downloaded"));
  }
}

TEST_F(DownloaderTest, FolderAndNetworkErrors) {
  TestServer server(Hub({{"config.json", kBertConfig}}));

  // The models folder is a file.
  WriteFile(root_ / "file", "x");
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
  EXPECT_TRUE(server.requests().empty());

  // Nobody listening.
  Settings settings = SettingsFor(server);
  {
    TestServer gone([](const HttpRequest&, Connection&) {});
    settings.endpoint = gone.endpoint();
  }
  status = Download((root_ / "net").string(), "m", false, "", settings);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message(), StartsWith("error getting \"" + settings.endpoint +
                                                   "/m/resolve/main/config.json\": "));
  EXPECT_THAT(Listing(root_ / "net" / "m"), ElementsAre());
}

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
  Settings settings;
  settings.logger = &log_.logger;
  settings.endpoint = "http://hub.invalid";
  auto plain = Download((root_ / "a").string(), "m", false, "", settings);
  settings.endpoint = "https://hub.invalid";
  auto tls = Download((root_ / "b").string(), "m", false, "", settings);
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");

  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "unsupported model type for download: \"gpt2\"");
  ASSERT_FALSE(tls.ok());
  // The tunnel broke before the hub answered: no answer, no file.
  EXPECT_THAT(tls.error().message(),
              StartsWith("error getting \"https://hub.invalid/m/resolve/main/config.json\": "));
  EXPECT_THAT(Listing(root_ / "b" / "m"), ElementsAre());
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "http://hub.invalid/m/resolve/main/config.json");
  EXPECT_EQ(requests[1].method, "CONNECT");
  EXPECT_EQ(requests[1].path, "hub.invalid:443");
}

// libcurl is opened only when a transfer starts; a library that cannot be opened, or that lacks a
// function, is a clear error rather than a crash.
TEST(CurlLibraryTest, OpensTheSystemLibraryAndReportsFailures) {
  auto curl = LoadCurl();
  ASSERT_TRUE(curl.ok()) << curl.error().message();
  EXPECT_NE((*curl)->easy_init, nullptr);
  EXPECT_EQ(LoadCurl().value(), *curl);

  auto missing = OpenCurlLibrary("libkestrune-no-such-library.so.1");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(),
              StartsWith("cannot load libcurl: libkestrune-no-such-library.so.1: "));

  // A library without the functions: the C library itself.
  auto wrong = OpenCurlLibrary("libc.so.6");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "cannot load libcurl: libc.so.6 lacks curl_easy_init");
}

TEST(HumanizeBytesSizeTest, BinaryUnitsWithTwoDecimals) {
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
  const Case cases[] = {
      {-1, 3000, "2.93 KiB downloaded"},
      {5000, 5000, "4.88 KiB (100%) downloaded"},
      {2048, 1024, "1.00 KiB of 2.00 KiB (50%) downloaded"},
      {3, 2, "2 B of 3 B (66%) downloaded"},
      {0, 0, "0 B (100%) downloaded"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    downloadProgress progress(c.declared, log.logger, std::chrono::seconds(3));
    progress.Start();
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
  EXPECT_EQ(FilesForModelType("Bert"), nullptr);
  EXPECT_EQ(FilesForModelType(""), nullptr);
  EXPECT_EQ(
      bucketURL("https://huggingface.co", "sentence-transformers/all-MiniLM-L6-v2", "main",
                "config.json"),
      "https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/main/config.json");
}

}  // namespace
}  // namespace draventa::downloader
