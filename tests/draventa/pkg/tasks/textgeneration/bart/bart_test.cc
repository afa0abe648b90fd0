#include "draventa/pkg/tasks/textgeneration/bart/bart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "draventa/pkg/tasks/bart_folder.h"
#include "mirel/mat/dense.h"
#include "mirel/nn/modelfile.h"

namespace draventa::tasks::textgeneration::bart {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Folder = tasks::testing::BartFolder;
using tasks::testing::ReadJSON;

std::unique_ptr<TextGeneration> Load(const Folder& f) {
  EXPECT_TRUE(f.converted());
  auto task = LoadTextGeneration(f.path());
  EXPECT_TRUE(task.ok()) << task.error().message();
  return task.ok() ? std::move(task).value() : nullptr;
}

// Only hypotheses with finite reference scores are compared: the reference also keeps hypotheses
// flushed with -inf scores (arbitrary tokens), which the task leaves out.
void ExpectResponse(const Response& got, const nlohmann::json& want, const std::string& what) {
  std::size_t n = 0;
  for (const auto& s : want["scores"]) n += s.is_number() && std::isfinite(s.get<double>());
  ASSERT_GE(got.Texts.size(), n) << what;
  ASSERT_EQ(got.Texts.size(), got.Scores.size()) << what;
  EXPECT_LE(got.Texts.size(), want["scores"].size()) << what;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(got.Texts[i], want["texts"][i].get<std::string>()) << what << " text " << i;
    EXPECT_NEAR(got.Scores[i], want["scores"][i].get<double>(), 1e-5) << what << " score " << i;
  }
}

// Byte-level BPE (BART) and sentence-piece (Marian: "vocab.json" with "source.spm"; Pegasus:
// "spiece.model") folders: the input ids, and the greedy and 4-beam outputs of the torch reference.
TEST(TextGenerationTest, MatchesTheTorchReference) {
  for (const char* fixture : {"bart_generation", "marian", "pegasus"}) {
    SCOPED_TRACE(fixture);
    const nlohmann::json want = ReadJSON(tasks::testing::BartFixtureDir(fixture) / "expected.json");
    Folder beams(fixture);
    Folder greedy(fixture, [](nlohmann::json& j) { j["num_beams"] = 1; });
    auto beam_task = Load(beams);
    auto greedy_task = Load(greedy);
    ASSERT_NE(beam_task, nullptr);
    ASSERT_NE(greedy_task, nullptr);
    EXPECT_EQ(dynamic_cast<const BPETokenizer*>(beam_task->Tokenizer.get()) != nullptr,
              std::string(fixture) == "bart_generation");
    for (const auto& c : want["cases"]) {
      const std::string text = c["text"];
      auto ids = beam_task->Tokenizer->Tokenize(text);
      ASSERT_TRUE(ids.ok());
      EXPECT_EQ(*ids, c["ids"].get<std::vector<int>>()) << text;
      auto g = greedy_task->Generate(common::context::Background(), text, nullptr);
      ASSERT_TRUE(g.ok()) << g.error().message();
      ExpectResponse(*g, c["greedy"], "greedy " + text);
      EXPECT_EQ(g->Texts.size(), 1u);
      auto b = beam_task->Generate(common::context::Background(), text, nullptr);
      ASSERT_TRUE(b.ok()) << b.error().message();
      ExpectResponse(*b, c["beam4"], "4 beams " + text);
    }
  }
}

TEST(TextGenerationTest, OptionsChooseTheProcessorsAndTheSelection) {
  Folder f("bart_generation");
  auto task = Load(f);
  ASSERT_NE(task, nullptr);
  const std::string text = "the cat is on the hat.";
  auto plain = task->Generate(common::context::Background(), text, nullptr);
  ASSERT_TRUE(plain.ok());
  using utils::nullable::Of;
  Options temperature_one;
  temperature_one.Temperature = Of(1.0);
  Options all_invalid;  // no processor, best candidates first
  all_invalid.Temperature.Value = 0.5;
  all_invalid.TopK.Value = 1;
  all_invalid.Sample.Value = true;
  Options sample_false;
  sample_false.Sample = Of(false);
  for (const Options* o : {&temperature_one, &all_invalid, &sample_false}) {
    auto r = task->Generate(common::context::Background(), text, o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Texts, plain->Texts);
    EXPECT_EQ(r->Scores, plain->Scores);
  }

  // A temperature of 2 halves the log-probabilities that the beams add up.
  Options hot;
  hot.Temperature = Of(2.0);
  auto r = task->Generate(common::context::Background(), text, &hot);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->Scores.empty());
  EXPECT_NE(r->Scores, plain->Scores);

  struct Case {
    const char* name;
    Options options;
  };
  Options topk1;
  topk1.TopK = Of(1);
  Options topk0;  // acts as 1: one live token per beam, so most of the 4 beams go dead
  topk0.TopK = Of(0);
  Options sample_top1;  // draws from one token per beam: cannot draw 8 distinct tokens
  sample_top1.Sample = Of(true);
  sample_top1.TopK = Of(1);
  Options sample_top_p;
  sample_top_p.Sample = Of(true);
  sample_top_p.TopP = Of(0.01);
  Options sample;
  sample.Sample = Of(true);
  for (const Case& c : {Case{"top-k 1", topk1}, Case{"top-k 0", topk0},
                        Case{"sample, top-k 1", sample_top1},
                        Case{"sample, top-p 0.01", sample_top_p}, Case{"sample", sample}}) {
    SCOPED_TRACE(c.name);
    auto out = task->Generate(common::context::Background(), text, &c.options);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_GE(out->Texts.size(), 1u);
    EXPECT_LE(out->Texts.size(), 4u);
    for (std::size_t i = 1; i < out->Scores.size(); ++i) EXPECT_GE(out->Scores[i - 1], out->Scores[i]);
    // A sequence that went on with filtered-out tokens is no result.
    for (double score : out->Scores) EXPECT_TRUE(std::isfinite(score)) << score;
  }
  // With top-k 1 and no sampling every beam follows the one best token: the best text is greedy's.
  Folder g("bart_generation", [](nlohmann::json& j) { j["num_beams"] = 1; });
  auto greedy = Load(g);
  auto top1 = task->Generate(common::context::Background(), text, &topk1);
  auto greedy_out = greedy->Generate(common::context::Background(), text, nullptr);
  ASSERT_TRUE(top1.ok() && greedy_out.ok());
  EXPECT_EQ(top1->Texts[0], greedy_out->Texts[0]);

  // Options that make the scores meaningless are refused, before the decoding or at the step
  // where the scores overflow.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Bad {
    std::optional<double> temperature, top_p;
    const char* error;
  } bad_cases[] = {
      {-1.0, {}, "generationutils: invalid temperature -1"},
      {nan, {}, "generationutils: invalid temperature nan"},
      {inf, {}, "generationutils: invalid temperature inf"},
      {1e-310, {}, "generationutils: invalid temperature 1e-310"},  // 1 / t overflows
      {1e-38, {}, "generationutils: scores out of range at step 1"},   // 32-bit scores overflow
      {{}, nan, "generationutils: invalid top-p nan"},
  };
  for (const Bad& c : bad_cases) {
    SCOPED_TRACE(c.error);
    Options bad;
    if (c.temperature) bad.Temperature = Of(*c.temperature);
    if (c.top_p) bad.TopP = Of(*c.top_p);
    auto err = task->Generate(common::context::Background(), text, &bad);
    EXPECT_FALSE(err.ok());
    if (!err.ok()) {
      EXPECT_THAT(err.error().message(), StartsWith(c.error));
    }
  }
}

TEST(TextGenerationTest, LengthLimitsFailBeforeAnyStepAndLeaveTheTaskUsable) {
  Folder f("bart_generation");  // "max_length" 12, position tables of 40
  auto task = Load(f);
  ASSERT_NE(task, nullptr);
  // 10 words and the two framing ids: exactly "max_length".
  const std::string twelve = "a cat is on the hat. a cat is";
  auto ids = task->Tokenizer->Tokenize(twelve);
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 12u);
  EXPECT_TRUE(task->Generate(common::context::Background(), twelve, nullptr).ok());
  auto r = task->Generate(common::context::Background(), twelve + " a", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "input sequence too long: 13 > 12");
  EXPECT_TRUE(r.error().Is(ErrInputTooLong()));
  // The failed call changed nothing.
  auto again = task->Generate(common::context::Background(), twelve, nullptr);
  ASSERT_TRUE(again.ok());

  // A "max_length" beyond the position tables would run past them in the middle of the decoding.
  // The converter and the loader refuse it; a task made directly with such a model refuses every
  // call, naming the setting, not the (short) input.
  for (int max_length : {41, 1000000}) {
    auto bart = std::make_shared<models::bart::Model>(*task->Model->Bart);
    bart->Config.MaxLength = max_length;
    auto model = std::make_shared<models::bart::ModelForConditionalGeneration>(*task->Model);
    model->Bart = bart;
    auto tokenizer = Load(f);
    ASSERT_NE(tokenizer, nullptr);
    TextGeneration l(model, std::move(tokenizer->Tokenizer));
    auto e = l.Generate(common::context::Background(), "a cat", nullptr);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(),
              "max_length " + std::to_string(max_length) + " exceeds the model's 40 positions");
    EXPECT_FALSE(e.error().Is(ErrInputTooLong()));
  }
  Folder fits("bart_generation", [](nlohmann::json& j) { j["max_length"] = 40; });
  auto ok = Load(fits);
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->Generate(common::context::Background(), "a cat", nullptr).ok());
}

TEST(TextGenerationTest, DoneContextStillRunsOneStep) {
  Folder f("bart_generation");
  auto task = Load(f);
  ASSERT_NE(task, nullptr);
  auto [ctx, cancel] = common::context::WithCancel();
  cancel();
  auto r = task->Generate(ctx, "the cat is on the hat.", nullptr);
  ASSERT_TRUE(r.ok());
  ASSERT_GE(r->Texts.size(), 1u);
  EXPECT_LE(r->Texts.size(), 4u);
  // After one step each flushed beam holds the start token and one more.
  for (const std::string& t : r->Texts) EXPECT_LE(t.size(), 6u) << t;
}

TEST(TextGenerationTest, DetokenizeDropsSpecialIdsWhereverTheyStand) {
  Folder bpe("bart_generation");  // <s> 0, <pad> 1, </s> 2; 4 "a", 25 "Ġcat", 14 "."
  Folder sp("marian");            // </s> 0, <pad> 39
  auto b = Load(bpe);
  auto m = Load(sp);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(m, nullptr);
  struct Case {
    const Tokenizer* tok;
    std::vector<int> ids;
    bool skip;
    std::string want;
  };
  const auto marian_ids = m->Tokenizer->Tokenize("a cat");
  ASSERT_TRUE(marian_ids.ok());
  const std::vector<int> mi = *marian_ids;  // "▁a", "▁cat", "</s>"
  for (const Case& c : {
           Case{b->Tokenizer.get(), {0, 4, 2, 25, 1, 14, 2}, true, "a cat."},
           Case{b->Tokenizer.get(), {4, 25}, false, "a cat"},
           Case{b->Tokenizer.get(), {0, 4, 2}, false, "<s>a</s>"},
           Case{m->Tokenizer.get(), {39, mi[0], 0, mi[1], 39}, true, "a cat"},
           Case{m->Tokenizer.get(), {mi[0], mi[1], 0}, false, "a cat</s>"},
       }) {
    EXPECT_EQ(c.tok->Detokenize(c.ids, c.skip), c.want);
  }
}

TEST(TextGenerationTest, TokenizerFormFollowsTheFolderFiles) {
  // "spiece.model" picks the sentence-piece form even beside "vocab.json" and "merges.txt": here
  // the sentence-piece loader then wants "source.spm" for that "vocab.json".
  Folder pegasus("pegasus");
  for (const char* file : {"vocab.json", "merges.txt"}) {
    fs::copy_file(tasks::testing::BartFixtureDir("bart_generation") / file, pegasus.dir() / file);
  }
  auto r = LoadTextGeneration(pegasus.path());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              StartsWith("failed to load sentencepiece tokenizer for text generation: "));

  // Neither "spiece.model" nor "source.spm": the byte-pair form, whose failure names it.
  Folder bart("bart_generation");
  fs::remove(bart.dir() / "merges.txt");
  r = LoadTextGeneration(bart.path());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("failed to load bpe tokenizer for text generation: "));

  fs::remove(bart.dir() / "mirel_model.bin");
  r = LoadTextGeneration(bart.path());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("failed to load bart model: "));
}

// " (removing the model folder "<folder>" fetches its files again)": the end of every error about
// a file of the folder.
std::string WayOut(const Folder& f) {
  return " (removing the model folder \"" + f.path() + "\" fetches its files again)";
}

// A sentence-piece term table without "<unk>" (or with it outside the token table) would stop the
// program, or fail the call, at the first text with a piece that is no term: such a folder fails
// to load, naming the file of the term table and the way out.
TEST(TextGenerationTest, TermTableWithoutUsableUnknownFailsToLoad) {
  const auto edit_vocab = [](const std::function<void(nlohmann::json&)>& edit) {
    return [edit](const fs::path& dir) { tasks::testing::EditJSON(dir / "vocab.json", edit); };
  };
  struct Case {
    const char* name;
    const char* fixture;
    std::function<void(const fs::path&)> damage;
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"Marian vocab.json without <unk>, ▁Hello and ▁world", "marian",
       edit_vocab([](nlohmann::json& j) {
         for (const char* term : {"<unk>", "▁Hello", "▁world"}) j.erase(term);
       }),
       "vocab.json", "the vocabulary lacks the special token \"<unk>\""},
      {"Marian <unk> past the token table", "marian",
       edit_vocab([](nlohmann::json& j) { j["<unk>"] = 40; }), "vocab.json",
       "the special token \"<unk>\" has the id 40, outside the token table of 40 ids"},
      {"Pegasus spiece.model without an <unk> piece", "pegasus",
       [](const fs::path& dir) {
         std::ifstream in(dir / "spiece.model", std::ios::binary);
         std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         in.close();
         const std::size_t at = model.find("<unk>");
         ASSERT_NE(at, std::string::npos);
         model.replace(at, 5, "<unq>");  // same length: the model stays well-formed
         tasks::testing::WriteText(dir / "spiece.model", model);
       },
       "spiece.model", "the vocabulary lacks the special token \"<unk>\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f(c.fixture);
    ASSERT_TRUE(f.converted());
    c.damage(f.dir());
    auto r = LoadTextGeneration(f.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "failed to load sentencepiece tokenizer for text generation: \"" +
                  (f.dir() / c.file).string() + "\": " + c.want + WayOut(f));
  }

  // With "<unk>", pieces that are no term take its id, and the text is generated from.
  Folder marian("marian");
  auto task = Load(marian);
  ASSERT_NE(task, nullptr);
  auto ids = task->Tokenizer->Tokenize("Hello world");
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_THAT(*ids, ::testing::Contains(1));  // "<unk>"
  auto g = task->Generate(common::context::Background(), "Hello world", nullptr);
  EXPECT_TRUE(g.ok()) << g.error().message();
}

// The stored settings that every call relies on are checked at load, as the converter checks them
// (models::bart::CheckSettings), for a model file edited after the conversion: the ids that the
// calls feed to the model or mask have rows in the token table (the start id only where the
// byte-pair form feeds it), "num_beams" lies between 1 and the number of ids, "max_length" between
// 1 and the positions, and the bad words are not too many. The errors name the model file, which
// stores the configuration, and the way out.
TEST(TextGenerationTest, StoredIDsAndBeamsOutsideTheTokenTableFailToLoad) {
  using models::bart::Config;
  struct Case {
    const char* fixture;  // both with 40 ids
    std::function<void(Config&)> edit;
    const char* want;  // empty: the folder loads
  };
  const Case cases[] = {
      {"bart_generation", [](Config& c) { c.PadTokenID = 40; },
       "bart: \"pad_token_id\" 40 is outside the token table of 40 ids"},
      {"bart_generation", [](Config& c) { c.EosTokenID = -1; },
       "bart: \"eos_token_id\" -1 is outside the token table of 40 ids"},
      {"bart_generation", [](Config& c) { c.DecoderStartTokenID = 40; },
       "bart: \"decoder_start_token_id\" 40 is outside the token table of 40 ids"},
      {"bart_generation", [](Config& c) { c.BosTokenID = 1000; },
       "bart: \"bos_token_id\" 1000 is outside the token table of 40 ids"},
      {"marian", [](Config& c) { c.DecoderStartTokenID = -5; },
       "bart: \"decoder_start_token_id\" -5 is outside the token table of 40 ids"},
      {"marian", [](Config& c) { c.BosTokenID = 40; }, ""},
      {"bart_generation", [](Config& c) { c.NumBeams = 0; },
       "bart: \"num_beams\" 0 is not between 1 and the 40 ids of the token table"},
      {"marian", [](Config& c) { c.NumBeams = 41; },
       "bart: \"num_beams\" 41 is not between 1 and the 40 ids of the token table"},
      {"bart_generation", [](Config& c) { c.NumBeams = 1 << 30; },
       "bart: \"num_beams\" 1073741824 is not between 1 and the 40 ids of the token table"},
      {"bart_generation", [](Config& c) { c.NumBeams = 40; }, ""},
      {"pegasus", [](Config& c) { c.MaxLength = 41; },
       "bart: \"max_length\" 41 is not between 1 and the model's 40 positions"},
      {"bart_generation", [](Config& c) { c.MaxLength = 40; }, ""},
      {"bart_generation",
       [](Config& c) {
         c.BadWordsIDs = std::vector<std::vector<int>>(30000, {3, 4});
       },
       "bart: \"bad_words_ids\" counts 90000 (its 30000 words and their 60000 ids), more than "
       "the 65536 allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + ": " + c.want);
    Folder f(c.fixture);
    ASSERT_TRUE(f.converted());
    tasks::testing::EditModelFile<models::bart::ModelForConditionalGeneration>(
        f, [&](models::bart::ModelForConditionalGeneration& m) { c.edit(m.Bart->Config); });
    auto r = LoadTextGeneration(f.path());
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE((*r)->Generate(common::context::Background(), "a cat", nullptr).ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to load bart model: \"" +
                                       (f.dir() / "mirel_model.bin").string() + "\": " + c.want +
                                       WayOut(f));
  }
}

// A damaged record in the model file (a padding mask a value short, past whose end the first
// decoding step would read) is a load error that names the file and the way out.
TEST(TextGenerationTest, DamagedModelRecordNamesTheFileAndTheWayOut) {
  Folder f("bart_generation");
  ASSERT_TRUE(f.converted());
  const std::string file = (f.dir() / "mirel_model.bin").string();
  auto model = mirel::nn::LoadFromFile<models::bart::ModelForConditionalGeneration>(file);
  ASSERT_TRUE(model.ok()) << model.error().message();
  const int vocab = (*model)->Bart->Config.VocabSize;
  (*model)->PadMask =
      mirel::nn::Buf(mirel::mat::NewDense<float>(mirel::mat::WithShape(vocab - 1, 1)));
  ASSERT_TRUE(mirel::nn::DumpToFile(**model, file).ok());
  auto r = LoadTextGeneration(f.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to load bart model: \"" + file + "\": bart: the padding mask holds " +
                std::to_string(vocab - 1) + " values; \"vocab_size\" is " + std::to_string(vocab) +
                " (removing the model folder \"" + f.path() + "\" fetches its files again)");
}

}  // namespace
}  // namespace draventa::tasks::textgeneration::bart
