/*
 * Tests the generic task loader and its configuration. One part covers the name tables that map
 * setting strings to enums, the `Config` defaults and `FullModelPath` joining. Another covers
 * `Load<T>`, which checks the settings and the requested type, downloads files when allowed,
 * converts a checkpoint when needed and builds the task kind chosen by `T`. `LoadTest` owns a
 * temporary models folder. `Offline` fills it with an unconverted fixture and turns downloads off,
 * while the download tests serve fixture files from a local HTTP test server. Conversion prints
 * "Serializing model to" on stdout, which tests capture both to keep output quiet and to count
 * conversions.
 */
#include "draventa/pkg/tasks/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "draventa/pkg/downloader/test_server.h"
#include "draventa/pkg/tasks/model_folder.h"
#include "draventa/pkg/tasks/textencoding/bert/bert.h"
#include "testing/temp_folder.h"

namespace draventa::tasks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace draventa::tasks::testing;
using testing_support::TempFolder;

// Used both as the folder path under `ModelsDir` and as the path prefix of hub requests.
constexpr const char* kModel = "org/tiny";

TEST(ConfigTest, NameTablesAndModelPath) {
  // Each table maps the string a user writes to the enum value, so any change here changes the
  // accepted setting names.
  EXPECT_EQ(DownloadPolicies(),
            (std::map<std::string, DownloadPolicy>{{"missing", DownloadPolicy::Missing},
                                                   {"always", DownloadPolicy::Always},
                                                   {"never", DownloadPolicy::Never}}));
  EXPECT_EQ(ConversionPolicies(),
            (std::map<std::string, ConversionPolicy>{{"missing", ConversionPolicy::Missing},
                                                     {"always", ConversionPolicy::Always},
                                                     {"never", ConversionPolicy::Never}}));
  EXPECT_EQ(FloatPrecisions(), (std::map<std::string, FloatPrecision>{
                                   {"32", FloatPrecision::F32}, {"64", FloatPrecision::F64}}));
  // A default `Config` equals the "missing", "missing" and "32" entries.
  Config zero;
  EXPECT_EQ(zero.DownloadPolicy, DownloadPolicies().at("missing"));
  EXPECT_EQ(zero.ConversionPolicy, ConversionPolicies().at("missing"));
  EXPECT_EQ(zero.ConversionPrecision, FloatPrecisions().at("32"));
  Config c;
  c.ModelsDir = "/home/u/.kestrune//models/";
  c.ModelName = "sentence-transformers/all-MiniLM-L6-v2";
  // The doubled and trailing slashes in `ModelsDir` collapse, so exactly one separator joins the
  // folder and the two-part model name.
  EXPECT_EQ(c.FullModelPath(), "/home/u/.kestrune/models/sentence-transformers/all-MiniLM-L6-v2");
}

class LoadTest : public ::testing::Test {
 protected:
  // A config over a model folder filled with a copy of `fixture`, nothing downloaded.
  Config Offline(const std::string& fixture) {
    // Copies the raw fixture, which has no converted model file. A load with the default
    // conversion policy therefore converts it, as the checks for the model file below show.
    CopyFixture(fixture, dir_.path() / kModel);
    Config c;
    c.ModelsDir = dir_.path().string();
    c.ModelName = kModel;
    c.DownloadPolicy = DownloadPolicy::Never;
    return c;
  }
  template <class T = textencoding::Interface>
  std::string LoadError(const Config& c) {
    ::testing::internal::CaptureStdout();
    // `Load<T>` may print conversion progress, which is captured and dropped. Success maps to
    // "(loaded)", so successes and errors compare as one string.
    auto task = Load<T>(c);
    ::testing::internal::GetCapturedStdout();
    return task.ok() ? "(loaded)" : task.error().message();
  }

  TempFolder dir_;
};

TEST_F(LoadTest, InvalidSettingsFailWithTheirValues) {
  Config c = Offline("bert_model");
  // Out-of-range enum values are reported with their number.
  c.DownloadPolicy = static_cast<DownloadPolicy>(7);
  EXPECT_EQ(LoadError(c), "invalid model download policy: 7");
  c = Offline("bert_model");
  c.ConversionPolicy = static_cast<ConversionPolicy>(5);
  EXPECT_EQ(LoadError(c), "invalid model conversion policy: 5");
  c = Offline("bert_model");
  c.ConversionPrecision = static_cast<FloatPrecision>(2);
  EXPECT_EQ(LoadError(c), "invalid model conversion precision: 2");
  // No invalid setting gets as far as conversion, so no model file is written.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kModel / "mirel_model.bin"));

  // With conversion "never" the precision is not examined: the folder converted before loads.
  ConvertedFixture("bert_model", dir_.path() / kModel);
  c.ConversionPolicy = ConversionPolicy::Never;
  EXPECT_EQ(LoadError(c), "(loaded)");
}

TEST_F(LoadTest, EmptyModelNameFailsBeforeAnyFileAccess) {
  Config c;
  c.ModelsDir = (dir_.path() / "absent").string();
  // The empty name is refused before `ModelsDir` is created or read.
  EXPECT_EQ(LoadError(c), "model name not specified");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "absent"));
}

struct NotATask {};

TEST_F(LoadTest, RequestedTypeChoosesTheKind) {
  Config c = Offline("bert_model");
  // A type that is not a task interface is refused under its full type name, including namespaces,
  // before any conversion.
  EXPECT_EQ(LoadError<NotATask>(c),
            "loader: invalid type draventa::tasks::(anonymous namespace)::NotATask");
  EXPECT_EQ(LoadError<int>(c), "loader: invalid type int");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kModel / "mirel_model.bin"));

  // A type derived from the interface picks its kind and gets the loaded object as that type.
  ::testing::internal::CaptureStdout();
  // Asking for the concrete BERT type returns that type, so its own methods are callable on the
  // result.
  auto task = Load<textencoding::bert::TextEncoding>(c);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(task.ok()) << task.error().message();
  EXPECT_TRUE((*task)->Encode(common::context::Background(), "the cat", 0).ok());
}

TEST_F(LoadTest, ModelTypesOutsideTheKindAreRefused) {
  // ELECTRA converts, but no task kind takes it.
  Config c = Offline("electra_model");
  EXPECT_EQ(LoadError(c), R"(model type "electra" doesn't support the text encoding task)");
  // The folder was converted before the type check, so the model file exists.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / kModel / "mirel_model.bin"));

  // No "model_type": the conversion dispatch refuses the empty type.
  EditJSON(dir_.path() / kModel / "config.json", [](nlohmann::json& j) { j.erase("model_type"); });
  // `Always` forces a new conversion, which now fails on the missing type.
  c.ConversionPolicy = ConversionPolicy::Always;
  EXPECT_EQ(LoadError(c), R"(failed to convert model: unsupported model type: "")");
  // ... and so does the downloader.
  c.DownloadPolicy = DownloadPolicy::Missing;
  // With downloads allowed, the download step refuses the empty type before conversion is reached.
  EXPECT_EQ(LoadError(c), R"(unsupported model type for download: "")");
}

// Each further kind is picked by its interface, loads its folder and refuses ELECTRA in its words.
TEST_F(LoadTest, EveryKindLoadsItsHeadAndRefusesOtherTypes) {
  // The template parameter picks the interface. Both policies are `Never` at first, so the
  // converted head folder must load as it stands.
  auto check = [&]<class T>(const char* head, const char* words) {
    SCOPED_TRACE(head);
    TempFolder models;
    ConvertedHead("heads_cased", head, models.path() / kModel);
    Config c;
    c.ModelsDir = models.path().string();
    c.ModelName = kModel;
    c.DownloadPolicy = DownloadPolicy::Never;
    c.ConversionPolicy = ConversionPolicy::Never;
    EXPECT_EQ(LoadError<T>(c), "(loaded)");
    TempFolder other;
    CopyFixture("electra_model", other.path() / kModel);
    c.ModelsDir = other.path().string();
    // The raw ELECTRA copy needs conversion, so `Missing` lets it convert and then reach the
    // kind's type check.
    c.ConversionPolicy = ConversionPolicy::Missing;
    EXPECT_EQ(LoadError<T>(c),
              std::string(R"(model type "electra" doesn't support the )") + words + " task");
  };
  check.operator()<tokenclassification::Interface>("token_classification", "token classification");
  check.operator()<questionanswering::Interface>("question_answering", "question-answering");
  check.operator()<languagemodeling::Interface>("masked_lm", "language modeling");
  // Text classification loads from the token-classification head folder.
  check.operator()<textclassification::Interface>("token_classification", "text classification");
}

// A sequence-classification folder whose "id2label" has a key that is not a number converts, then
// fails to load with an error naming the file and the key (it used to end the program); the
// process goes on and a good folder loads and classifies.
TEST_F(LoadTest, TextClassificationLabelKeyThatIsNotANumberIsALoadError) {
  Config c = Offline("bert_sequence_classification");
  const std::filesystem::path folder = dir_.path() / kModel;
  EditJSON(folder / "config.json", [](nlohmann::json& j) {
    // Keys "0" and "2" parse, while "x" does not.
    j["id2label"] = {{"0", "NEG"}, {"x", "NEU"}, {"2", "POS"}};
  });
  // The message names the config file and the bad key, and points to removing the model folder so
  // its files are fetched again.
  EXPECT_EQ(LoadError<textclassification::Interface>(c),
            "failed to load config for text classification: \"" +
                (folder / "config.json").string() +
                R"(": "id2label" key "x" is not a whole number (removing the model folder ")" +
                folder.string() + "\" fetches its files again)");
  // Conversion succeeded before the config was read for labels, so the model file is there.
  EXPECT_TRUE(std::filesystem::exists(folder / "mirel_model.bin"));

  // A separate good folder, loaded in the same process after the failure, still works.
  TempFolder other;
  CopyFixture("bert_sequence_classification", other.path() / kModel);
  c.ModelsDir = other.path().string();
  ::testing::internal::CaptureStdout();
  auto task = Load<textclassification::Interface>(c);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(task.ok()) << task.error().message();
  auto r = (*task)->Classify(common::context::Background(), "the cat sat");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Labels.size(), 3u);
}

// The whole road from an empty models folder: download from a local hub, conversion, loading.
TEST_F(LoadTest, DownloadsConvertsAndLoads) {
  const std::filesystem::path fixture = FixtureDir("bert_model");
  // Serves each fixture file under "/org/tiny/resolve/main/" and answers 404 for any other path or
  // a missing file. The server records every requested path for the checks below.
  httptest::TestServer server(
      [&](const httptest::HttpRequest& request, httptest::Connection& conn) {
        const std::string prefix = std::string("/") + kModel + "/resolve/main/";
        // `std::min` keeps `substr` from throwing when a request path is shorter than the prefix.
        const std::string name = request.path.substr(std::min(request.path.size(), prefix.size()));
        // `rfind(prefix, 0) == 0` tests whether the path starts with the prefix.
        if (request.path.rfind(prefix, 0) != 0 || !std::filesystem::exists(fixture / name)) {
          conn.Respond("404 Not Found", "");
          return;
        }
        std::ifstream in(fixture / name, std::ios::binary);
        conn.Respond("200 OK", std::string(std::istreambuf_iterator<char>(in), {}));
      });
  std::vector<std::string> log;
  common::jsonlog::Logger logger([&](std::string_view line) { log.emplace_back(line); });
  downloader::Settings settings;
  settings.endpoint = server.endpoint();
  // The logger points at a local object, so `settings` must not be used after this test's scope
  // ends.
  settings.logger = &logger;

  Config c;
  c.ModelsDir = dir_.path().string();
  c.ModelName = kModel;
  ::testing::internal::CaptureStdout();
  auto task = Load<textencoding::Interface>(c, settings);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(task.ok()) << task.error().message();
  // Exactly four files are fetched, in this order; a change in the download list or its order
  // fails here.
  EXPECT_THAT(server.paths(), ElementsAre("/org/tiny/resolve/main/config.json",
                                          "/org/tiny/resolve/main/pytorch_model.bin",
                                          "/org/tiny/resolve/main/vocab.txt",
                                          "/org/tiny/resolve/main/tokenizer_config.json"));
  // The downloaded checkpoint went through conversion.
  EXPECT_THAT(out, HasSubstr("Serializing model to"));

  const nlohmann::json expected = ReadJSON(fixture / "expected.json");
  auto r = (*task)->Encode(common::context::Background(),
                           expected["inputs"][0]["text"].get<std::string>(), 0);
  ASSERT_TRUE(r.ok());
  const auto values = r->Vector->Data().F64().ToVector();
  const auto want = expected["inputs"][0]["pooling"]["0"].get<std::vector<double>>();
  ASSERT_EQ(values.size(), want.size());
  // Checks against pooling strategy 0 of the first reference input.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(values[i], want[i], 1e-5);

  // A second load finds everything in place: no request, no conversion.
  ::testing::internal::CaptureStdout();
  // Nothing printed means no conversion ran, and the unchanged request count means nothing was
  // fetched.
  ASSERT_TRUE(Load<textencoding::Interface>(c, settings).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(server.paths().size(), 4u);
}

// Two first loads at the same time: the second waits for the first, then uses its files; each
// file is fetched once and the checkpoint converted once.
TEST_F(LoadTest, ConcurrentFirstLoadsFetchAndConvertOnce) {
  const std::filesystem::path fixture = FixtureDir("bert_model");
  httptest::TestServer server(
      [&](const httptest::HttpRequest& request, httptest::Connection& conn) {
        const std::string prefix = std::string("/") + kModel + "/resolve/main/";
        const std::string name = request.path.substr(std::min(request.path.size(), prefix.size()));
        if (request.path.rfind(prefix, 0) != 0 || !std::filesystem::exists(fixture / name)) {
          conn.Respond("404 Not Found", "");
          return;
        }
        // Slow enough for the two loads to overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in(fixture / name, std::ios::binary);
        conn.Respond("200 OK", std::string(std::istreambuf_iterator<char>(in), {}));
      });
  common::jsonlog::Logger quiet([](std::string_view) {});
  downloader::Settings settings;
  settings.endpoint = server.endpoint();
  settings.logger = &quiet;
  Config c;
  c.ModelsDir = dir_.path().string();
  c.ModelName = kModel;

  ::testing::internal::CaptureStdout();
  // Each thread writes only its own slot, so the array needs no lock.
  common::Status results[2];
  std::thread loads[2];
  for (int i = 0; i < 2; ++i) {
    loads[i] = std::thread([&, i] { results[i] = Load<textencoding::Interface>(c, settings).status(); });
  }
  for (std::thread& t : loads) t.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const common::Status& r : results) EXPECT_TRUE(r.ok()) << r.error().message();
  // Each file appears once, so the second load waited and did not fetch in parallel.
  EXPECT_THAT(server.paths(), ElementsAre("/org/tiny/resolve/main/config.json",
                                          "/org/tiny/resolve/main/pytorch_model.bin",
                                          "/org/tiny/resolve/main/vocab.txt",
                                          "/org/tiny/resolve/main/tokenizer_config.json"));
  std::size_t conversions = 0;
  for (std::size_t at = out.find("Serializing model to"); at != std::string::npos;
       at = out.find("Serializing model to", at + 1)) {
    ++conversions;
  }
  EXPECT_EQ(conversions, 1u) << out;
}

}  // namespace
}  // namespace draventa::tasks
