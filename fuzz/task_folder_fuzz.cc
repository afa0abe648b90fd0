// Damaged model folders: a converted tiny model folder of one task kind with one of its files
// damaged, read by the kind's loader and, when it loads, given one call with a short text. Whatever
// the folder holds, the program goes on: a load or a call fails with an error, or succeeds. A BERT
// load error names the folder's file at fault.
//
// The input: byte 0 picks the folder (the kinds and model types below), byte 1 the file, the low
// seven bits of byte 2 the damage; for the damages at an offset or of a length, bytes 3 to 6 hold
// it (little-endian, taken modulo the file's size plus one); the rest of the input is the new
// content:
//   0 the file is replaced by the rest;
//   1 the rest overwrites the file at the offset (and may extend it);
//   2 the file is cut at the length;
//   3 the rest is inserted at the offset;
//   4 the file is replaced by the intact file of the same name (or place in the list) of the
//     folder that byte 3 picks: a folder whose files come from different models;
//   5 one value of the model file's tree changes, whatever byte 1 says: the model file is
//     rebuilt with its n-th scalar or text in depth-first order (n from bytes 3 to 6, modulo
//     their count; matrices and other binary forms are not entered) replaced (EditedModelFile).
// Text generation decodes one step (a done context), or to the end when bit 7 of byte 2 is set:
// whole decodings are slow, and their later steps repeat the first one's code.
//
// Each folder is converted once per process, when an input first picks it, from the committed
// fixtures into a temporary folder removed at exit; each input damages one file and puts it back
// afterwards.
//
// The program's own stops (a panic, the plain logger's fatal line, a fatal log record) end the
// process with status 2 or 1 through _Exit, which neither libFuzzer nor the replay would report
// with the input; this target's _Exit turns those two statuses into an abort (below).
#include <flatbuffers/flexbuffers.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/context.h"
#include "draventa/pkg/converter/bart/bart.h"
#include "draventa/pkg/converter/bert/bert.h"
#include "draventa/pkg/tasks/languagemodeling/bert/bert.h"
#include "draventa/pkg/tasks/questionanswering/bert/bert.h"
#include "draventa/pkg/tasks/textclassification/bert/bert.h"
#include "draventa/pkg/tasks/textencoding/bert/bert.h"
#include "draventa/pkg/tasks/textgeneration/bart/bart.h"
#include "draventa/pkg/tasks/tokenclassification/bert/bert.h"
#include "draventa/pkg/tasks/zeroshotclassifier/bart/bart.h"

// Status 1 (the plain logger's fatal line, a fatal log record) and 2 (a panic) are the program's
// own stops; libFuzzer's own ends use other statuses (77 after a failure, 70 after a timeout, 0),
// which go on as usual.
extern "C" void _Exit(int status) noexcept {
  if (status == 1 || status == 2) {
    std::fprintf(stderr, "task_folder_fuzz: the program was stopped (status %d)\n", status);
    std::abort();
  }
  ::_exit(status);
}

namespace {

namespace fs = std::filesystem;
namespace tasks = draventa::tasks;

enum class Kind {
  kTextEncoding,
  kTextClassification,
  kTokenClassification,
  kQuestionAnswering,
  kMaskedLM,
  kTextGeneration,
  kZeroShot,
};

struct Fixture {
  const char* source;  // tests/fixtures/<source>
  Kind kind;
  std::vector<const char*> files;  // the files that may be damaged
};

const std::vector<const char*> kBertFiles = {"config.json", "vocab.txt", "tokenizer_config.json",
                                             "mirel_model.bin"};
const std::vector<const char*> kBpeFiles = {"config.json", "vocab.json", "merges.txt",
                                            "mirel_model.bin"};

const Fixture kFixtures[] = {
    {"bert/bert_model", Kind::kTextEncoding, kBertFiles},
    {"bert/bert_sequence_classification", Kind::kTextClassification, kBertFiles},
    {"bert/bert_token_classification", Kind::kTokenClassification, kBertFiles},
    {"bert/bert_question_answering", Kind::kQuestionAnswering, kBertFiles},
    {"bert/bert_masked_lm", Kind::kMaskedLM, kBertFiles},
    {"bart_tasks/bart_generation", Kind::kTextGeneration, kBpeFiles},
    {"bart_tasks/marian",
     Kind::kTextGeneration,
     {"config.json", "vocab.json", "source.spm", "mirel_model.bin"}},
    {"bart_tasks/pegasus",
     Kind::kTextGeneration,
     {"config.json", "spiece.model", "mirel_model.bin"}},
    {"bart_tasks/bart_zeroshot", Kind::kZeroShot, kBpeFiles},
};
constexpr std::size_t kFixtureCount = std::size(kFixtures);

bool IsBert(Kind k) { return k != Kind::kTextGeneration && k != Kind::kZeroShot; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  FUZZ_CHECK(in.good());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes a new file in place of `path`, so that a model file still mapped by work that has not
// yet wound down keeps its old content.
void WriteFile(const fs::path& path, std::string_view content) {
  fs::path fresh = path;
  fresh += ".new";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    FUZZ_CHECK(out.good());
  }
  fs::rename(fresh, path);
}

// A converted folder and the intact content of the files that may be damaged.
struct Folder {
  std::string path;
  std::vector<std::string> intact;  // by index into the fixture's files
};

// The temporary folder that holds the converted folders, made on first use and removed at exit
// (the text is never destroyed, so the exit handler can still read it).
const std::string& Root() {
  static const std::string* const root = [] {
    std::string t = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    t += "/task_folder_fuzz.XXXXXX";
    FUZZ_CHECK(::mkdtemp(t.data()) != nullptr);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*root, ec);
    });
    return new std::string(std::move(t));
  }();
  return *root;
}

// The converted folder of fixture `which`, made on first use: a process converts only the
// fixtures that its inputs pick.
const Folder& Converted(std::size_t which) {
  static std::unique_ptr<Folder> folders[kFixtureCount];
  if (folders[which] != nullptr) return *folders[which];
  const Fixture& f = kFixtures[which];
  const fs::path dir = fs::path(Root()) / std::to_string(which);
  fs::create_directories(dir);
  const fs::path source = fs::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures" / f.source;
  for (const auto& entry : fs::directory_iterator(source)) {
    if (entry.path().filename() != "expected.json") {
      fs::copy_file(entry.path(), dir / entry.path().filename());
    }
  }
  const auto quiet = [](std::string_view) {};
  const common::Status converted =
      IsBert(f.kind) ? draventa::converter::bert::Convert<float>(dir.string(), true, quiet)
                     : draventa::converter::bart::Convert<float>(dir.string(), true, quiet);
  if (!converted.ok()) {
    std::fprintf(stderr, "cannot convert %s: %s\n", f.source, converted.error().message().c_str());
  }
  FUZZ_CHECK(converted.ok());
  folders[which] = std::make_unique<Folder>(Folder{dir.string(), {}});
  for (const char* file : f.files) folders[which]->intact.push_back(ReadFile(dir / file));
  return *folders[which];
}

// Loads the folder as the kind's task and makes one call; returns the load error, if any.
std::string Run(Kind kind, const std::string& path, bool whole_decoding) {
  const common::context::Context ctx = common::context::Background();
  const std::string_view text = "the cat sat on the mat.";
  switch (kind) {
    case Kind::kTextEncoding: {
      auto task = tasks::textencoding::bert::LoadTextEncoding(path);
      if (!task.ok()) return task.error().message();
      for (int strategy = 0; strategy < 4; ++strategy) (void)(*task)->Encode(ctx, text, strategy);
      return "";
    }
    case Kind::kTextClassification: {
      auto task = tasks::textclassification::bert::LoadTextClassification(path);
      if (!task.ok()) return task.error().message();
      (void)(*task)->Classify(ctx, text);
      return "";
    }
    case Kind::kTokenClassification: {
      auto task = tasks::tokenclassification::bert::LoadTokenClassification(path);
      if (!task.ok()) return task.error().message();
      (void)(*task)->Classify(ctx, text, {.AggregationStrategy = "simple"});
      return "";
    }
    case Kind::kQuestionAnswering: {
      auto task = tasks::questionanswering::bert::LoadQuestionAnswering(path);
      if (!task.ok()) return task.error().message();
      tasks::questionanswering::Options options;
      (void)(*task)->ExtractAnswer(ctx, "who sat on the mat?", text, options);
      return "";
    }
    case Kind::kMaskedLM: {
      auto task = tasks::languagemodeling::bert::LoadMaskedLanguageModel(path);
      if (!task.ok()) return task.error().message();
      (void)(*task)->Predict(ctx, "the [MASK] sat on the mat.", {.K = 3});
      return "";
    }
    case Kind::kTextGeneration: {
      auto task = tasks::textgeneration::bart::LoadTextGeneration(path);
      if (!task.ok()) return task.error().message();
      auto [one_step, cancel] = common::context::WithCancel();
      if (!whole_decoding) cancel();
      (void)(*task)->Generate(one_step, "the cat is on the hat.", nullptr);
      return "";
    }
    case Kind::kZeroShot: {
      auto task = tasks::zeroshotclassifier::bart::LoadZeroShotClassifier(path);
      if (!task.ok()) return task.error().message();
      (void)(*task)->Classify(
          ctx, "the cat is on the hat.",
          {.CandidateLabels = {"rain", "a cat"}, .HypothesisTemplate = "this is {}."});
      return "";
    }
  }
  return "";
}

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Names of the model file's record types, for texts replaced through a one-byte rest.
constexpr const char* kRecordNames[] = {
    "mat.Dense[float32]",
    "mat.Dense[float64]",
    "ag.GradientBlocker",
    "nn.Param",
    "nn.Buffer",
    "nn.Module",
    "activation.Model",
    "linear.Model",
    "layernorm.Model",
    "embedding.Model",
    "embedding.Shared",
    "selfattention.Model",
    "multiheadattention.Model",
    "bert.Model",
    "bert.Encoder",
    "bert.EncoderLayer",
    "bert.FeedForwardBlock",
    "bert.SelfAttentionBlock",
    "bert.Pooler",
    "bart.Model",
    "bart.EncoderLayer",
    "bart.FeedForwardBlock",
    "bart.PreNormFeedForwardBlock",
    "bart.SelfAttentionBlock",
};

// The change of one value of a FlexBuffers tree: the scalar or text with index `target` in
// depth-first order takes a value made from `rest`. An integer becomes the little-endian number
// of its first 8 bytes, or with fewer bytes moves by the first one as a signed step (by 1 with
// none); a float likewise (its 8 bytes, or a step); a flag flips; a text becomes `rest`, or with
// exactly one byte a record name of kRecordNames.
struct Edit {
  std::size_t target;
  std::string_view rest;
};

std::int64_t Step(std::string_view rest) {
  return rest.empty() ? 1 : static_cast<std::int8_t>(rest[0]);
}

template <class T>
T Bytes8(std::string_view rest) {
  T v;
  static_assert(sizeof(T) == 8);
  std::memcpy(&v, rest.data(), 8);
  return v;
}

// Writes `ref` into `b` with the edit applied; `seen` counts the scalars and texts passed.
void Rebuild(const flexbuffers::Reference& ref, flexbuffers::Builder& b, const Edit& edit,
             std::size_t& seen) {
  const auto type = ref.GetType();
  if (type == flexbuffers::FBT_MAP) {
    const flexbuffers::Map map = ref.AsMap();
    const flexbuffers::TypedVector keys = map.Keys();
    const flexbuffers::Vector values = map.Values();
    const std::size_t start = b.StartMap();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      b.Key(keys[i].AsKey());
      Rebuild(values[i], b, edit, seen);
    }
    b.EndMap(start);
    return;
  }
  if (ref.IsVector() || flexbuffers::IsTypedVector(type) || flexbuffers::IsFixedTypedVector(type)) {
    const bool typed = !ref.IsUntypedVector();
    const std::size_t start = b.StartVector();
    if (flexbuffers::IsFixedTypedVector(type)) {
      const flexbuffers::FixedTypedVector v = ref.AsFixedTypedVector();
      for (std::size_t i = 0; i < v.size(); ++i) Rebuild(v[i], b, edit, seen);
    } else if (typed) {
      const flexbuffers::TypedVector v = ref.AsTypedVector();
      for (std::size_t i = 0; i < v.size(); ++i) Rebuild(v[i], b, edit, seen);
    } else {
      const flexbuffers::Vector v = ref.AsVector();
      for (std::size_t i = 0; i < v.size(); ++i) Rebuild(v[i], b, edit, seen);
    }
    b.EndVector(start, typed, false);
    return;
  }
  if (type == flexbuffers::FBT_BLOB) {
    const flexbuffers::Blob blob = ref.AsBlob();
    b.Blob(blob.data(), blob.size());
    return;
  }
  if (type == flexbuffers::FBT_NULL) {
    b.Null();
    return;
  }
  const bool hit = seen++ == edit.target;
  const std::string_view rest = edit.rest;
  switch (type) {
    case flexbuffers::FBT_INT:
    case flexbuffers::FBT_INDIRECT_INT:
      b.Int(!hit               ? ref.AsInt64()
            : rest.size() >= 8 ? Bytes8<std::int64_t>(rest)
                               : ref.AsInt64() + Step(rest));
      return;
    case flexbuffers::FBT_UINT:
    case flexbuffers::FBT_INDIRECT_UINT:
      b.UInt(!hit               ? ref.AsUInt64()
             : rest.size() >= 8 ? Bytes8<std::uint64_t>(rest)
                                : ref.AsUInt64() + static_cast<std::uint64_t>(Step(rest)));
      return;
    case flexbuffers::FBT_FLOAT:
    case flexbuffers::FBT_INDIRECT_FLOAT:
      b.Double(!hit               ? ref.AsDouble()
               : rest.size() >= 8 ? Bytes8<double>(rest)
                                  : ref.AsDouble() + static_cast<double>(Step(rest)));
      return;
    case flexbuffers::FBT_BOOL:
      b.Bool(hit != ref.AsBool());
      return;
    case flexbuffers::FBT_KEY:
    case flexbuffers::FBT_STRING: {
      std::string text =
          type == flexbuffers::FBT_KEY ? std::string(ref.AsKey()) : ref.AsString().str();
      if (hit) {
        text = rest.size() == 1
                   ? kRecordNames[static_cast<std::uint8_t>(rest[0]) % std::size(kRecordNames)]
                   : std::string(rest);
      }
      b.String(text);
      return;
    }
    default:
      b.Null();
      return;
  }
}

// The model file `intact` with one value changed (mode 5).
std::string EditedModelFile(const std::string& intact, std::size_t target, std::string_view rest) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(intact.data());
  std::size_t count = 0;
  {
    flexbuffers::Builder ignored;
    Rebuild(flexbuffers::GetRoot(bytes, intact.size()), ignored, {SIZE_MAX, ""}, count);
  }
  flexbuffers::Builder b;
  std::size_t seen = 0;
  Rebuild(flexbuffers::GetRoot(bytes, intact.size()), b, {target % count, rest}, seen);
  b.Finish();
  const std::vector<std::uint8_t>& out = b.GetBuffer();
  return std::string(out.begin(), out.end());
}

// The damaged content of file `file` of the folder of fixture `which` by the input's header and
// rest.
std::string Damage(std::size_t which, std::size_t file, const std::uint8_t* data,
                   std::size_t size) {
  const std::string& intact = Converted(which).intact[file];
  const int mode = (data[2] & 0x7f) % 6;
  if (mode == 0) return std::string(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::uint8_t at_bytes[4] = {0, 0, 0, 0};
  std::memcpy(at_bytes, data + 3, std::min<std::size_t>(4, size - 3));
  if (mode == 4) {
    const std::size_t other = at_bytes[0] % kFixtureCount;
    const std::vector<const char*>& files = kFixtures[other].files;
    std::size_t same = file % files.size();
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (std::string_view(files[i]) == kFixtures[which].files[file]) same = i;
    }
    return Converted(other).intact[same];
  }
  const std::string_view rest =
      size > 7 ? std::string_view(reinterpret_cast<const char*>(data) + 7, size - 7) : "";
  if (mode == 5) return EditedModelFile(intact, Le32(at_bytes), rest);
  const std::size_t at = Le32(at_bytes) % (intact.size() + 1);
  std::string out = intact;
  switch (mode) {
    case 1:
      if (out.size() < at + rest.size()) out.resize(at + rest.size());
      out.replace(at, rest.size(), rest);
      break;
    case 2:
      out.resize(at);
      break;
    default:
      out.insert(at, rest);
      break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t which = data[0] % kFixtureCount;
  const Fixture& fixture = kFixtures[which];
  const Folder& folder = Converted(which);
  // The model file is the last of every list.
  const bool edits_model_file = (data[2] & 0x7f) % 6 == 5;
  const std::size_t file =
      edits_model_file ? fixture.files.size() - 1 : data[1] % fixture.files.size();
  const fs::path path = fs::path(folder.path) / fixture.files[file];

  WriteFile(path, Damage(which, file, data, size));
  const std::string load_error = Run(fixture.kind, folder.path, (data[2] & 0x80) != 0);
  WriteFile(path, folder.intact[file]);
  // Every load error of a BERT task names the file at fault, so the folder's path.
  FUZZ_CHECK(load_error.empty() || !IsBert(fixture.kind) ||
             load_error.find(folder.path) != std::string::npos);
  return 0;
}
