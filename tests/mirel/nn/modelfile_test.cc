/*
 * Checks writing models with Dump to streams and DumpToFile to paths, and reading them with Load
 * and LoadFromFile. The models are records with Fields, two heads holding a shared TinyBase. Round
 * trips must keep shapes, values, element widths and gradient flags, and a file must hold exactly
 * the bytes Dump writes. Overwrites replace the whole file, failed writes leave the old file and
 * no temporary file, and loaded values view the read buffer. Records read by their shared field
 * names, and damaged or cut files give errors. Each test gets a fresh folder from ModelFileTest.
 */
#include "mirel/nn/modelfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mirel/mat/dense.h"
#include "mirel/nn/module.h"
#include "mirel/nn/param.h"
#include "testing/temp_folder.h"

namespace mirel::nn {

// A small base model and two "heads" over it, standing in for a model family.
class TinyBase final : public Model {
 public:
  // Every model here puts Module first. It is the one field all three share, which
  // RecordsReadByTheirSharedFields relies on.
  nn::Module Module;
  ParamPtr W;
  BufferPtr Eps;
  std::vector<ParamPtr> Rows;
  std::string Name;
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("W", W);
    a("Eps", Eps);
    a("Rows", Rows);
    a("Name", Name);
  }
};

class HeadA final : public Model {
 public:
  nn::Module Module;
  std::shared_ptr<TinyBase> Base;
  ParamPtr Classifier;
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Base", Base);
    a("Classifier", Classifier);
  }
};

class HeadB final : public Model {
 public:
  nn::Module Module;
  std::shared_ptr<TinyBase> Base;
  std::vector<std::shared_ptr<Model>> Layers;
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Base", Base);
    a("Layers", Layers);
  }
};

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Registers the three model types by name before any test runs, so they can be written and read
// where a Model is held.
const bool kRegistered = [] {
  Register<TinyBase>("test.TinyBase");
  Register<HeadA>("test.HeadA");
  Register<HeadB>("test.HeadB");
  return true;
}();

class ModelFileTest : public ::testing::Test {
 protected:
  // With no argument, the path is the standard model file name inside the test's folder.
  std::string Path(const std::string& name = kModelFileName) const { return (dir_ / name).string(); }
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Sorted so that comparisons do not depend on the order the directory is listed in.
    std::sort(names.begin(), names.end());
    return names;
  }
  testing_support::TempFolder temp_;
  // Members are built in declaration order, so temp_ exists before dir_ reads its path.
  fs::path dir_ = temp_.path();
};

// Fills row-major values start, start + 1/8, start + 2/8 and so on; for example Matrix<float>(2,
// 2, 1) gives 1, 1.125, 1.25, 1.375. Eighths are exact in binary floating point, so loaded values
// can be compared exactly.
template <class E>
mat::MatrixPtr Matrix(int rows, int cols, E start) {
  std::vector<E> v(static_cast<std::size_t>(rows * cols));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = start + static_cast<E>(i) / 8;
  return mat::NewDense<E>(mat::WithShape(rows, cols), mat::WithBacking(std::move(v)));
}

template <class E>
std::shared_ptr<HeadA> SampleHead() {
  auto base = std::make_shared<TinyBase>();
  base->W = NewParam(Matrix<E>(3, 4, E(1)));
  base->Eps = Buf(mat::Scalar<E>(E(1e-5)));
  // The second row has gradients switched off, so the round trip can check that the flag is kept
  // per parameter.
  base->Rows = {NewParam(Matrix<E>(5, 1, E(-2))), NewParam(Matrix<E>(5, 1, E(7)))->WithGrad(false)};
  base->Name = "tiny";
  auto head = std::make_shared<HeadA>();
  head->Base = base;
  head->Classifier = NewParam(Matrix<E>(2, 3, E(0.5)));
  return head;
}

// Compares through the tensors' matrix values. BitSize catches a float matrix read back as double
// or the other way round.
void ExpectSameMatrix(const mat::Tensor& got, const mat::Tensor& want) {
  auto g = std::static_pointer_cast<mat::Matrix>(got.Value());
  auto w = std::static_pointer_cast<mat::Matrix>(want.Value());
  EXPECT_EQ(g->Rows(), w->Rows());
  EXPECT_EQ(g->Cols(), w->Cols());
  EXPECT_EQ(g->Data().BitSize(), w->Data().BitSize());
  EXPECT_TRUE(g->Data().Equals(w->Data()));
  EXPECT_EQ(g->RequiresGrad(), w->RequiresGrad());
}

template <class E>
void CheckRoundTrip(const std::string& path) {
  auto head = SampleHead<E>();
  ASSERT_TRUE(DumpToFile(*head, path).ok());
  auto loaded = LoadFromFile<HeadA>(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const auto& got = **loaded;
  ASSERT_NE(got.Base, nullptr);
  ExpectSameMatrix(*got.Base->W, *head->Base->W);
  ExpectSameMatrix(*got.Classifier, *head->Classifier);
  ASSERT_EQ(got.Base->Rows.size(), 2u);
  ExpectSameMatrix(*got.Base->Rows[0], *head->Base->Rows[0]);
  ExpectSameMatrix(*got.Base->Rows[1], *head->Base->Rows[1]);
  EXPECT_FALSE(got.Base->Rows[1]->RequiresGrad());
  ASSERT_NE(got.Base->Eps, nullptr);
  EXPECT_FALSE(got.Base->Eps->RequiresGrad());
  EXPECT_EQ(got.Base->Eps->Item().BitSize(), sizeof(E) * 8);
  // E(1e-5) is rounded to E first, so the float case compares against the float value widened to
  // double, not against 1e-5.
  EXPECT_EQ(got.Base->Eps->Item().F64(), static_cast<double>(E(1e-5)));
  EXPECT_EQ(got.Base->Name, "tiny");
}

TEST_F(ModelFileTest, RoundTripKeepsShapesValuesWidthsAndFlags) {
  CheckRoundTrip<float>(Path("f32.bin"));
  CheckRoundTrip<double>(Path("f64.bin"));
  // Nothing but the two model files is left behind.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"f32.bin", "f64.bin"}));
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file is written as it is encoded, with the matrices' values copied straight from them; its
// bytes must be exactly those of the library's builder in memory (what Dump writes).
TEST_F(ModelFileTest, StreamedFileEqualsTheInMemoryEncoding) {
  auto wide = std::make_shared<HeadB>();
  wide->Base = SampleHead<double>()->Base;
  wide->Base->Name = std::string(70000, 'n');  // a string with a two-byte length
  // Values of both widths and odd counts (the 64-bit vector is padded by count), a 1x1 and a
  // 0x3 matrix, a matrix larger than the write buffer, and repeated record names and keys.
  for (int rows : {0, 1, 3, 7}) {
    auto layer = std::make_shared<HeadA>();
    // Rows 0 gives a 0×3 float matrix. Rows 1, 3 and 7 give 1×1, 3×3 and 7×7 double matrices.
    // These fill Layers[0..3], followed by big at index 4 and a null at 5.
    layer->Classifier = NewParam(rows % 2 == 0 ? Matrix<float>(rows, 3, 0.25f) : Matrix<double>(rows, rows, -1.5));
    wide->Layers.push_back(layer);
  }
  auto big = std::make_shared<TinyBase>();
  // 1031 × 517 floats is 533,027 values, about 2.1 MB.
  big->W = NewParam(Matrix<float>(1031, 517, 3.0f))->WithGrad(false);
  wide->Layers.push_back(big);
  wide->Layers.push_back(nullptr);

  // Each case writes the same model both to a file and to a memory stream.
  struct Case {
    std::string name;
    std::function<common::Status(const std::string&)> dump_to_file;
    std::function<common::Status(std::ostream&)> dump;
  } cases[] = {
      {"f32", [](const std::string& p) { return DumpToFile(*SampleHead<float>(), p); },
       [](std::ostream& w) { return Dump(*SampleHead<float>(), w); }},
      {"f64", [](const std::string& p) { return DumpToFile(*SampleHead<double>(), p); },
       [](std::ostream& w) { return Dump(*SampleHead<double>(), w); }},
      {"wide", [&](const std::string& p) { return DumpToFile(*wide, p); },
       [&](std::ostream& w) { return Dump(*wide, w); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.dump_to_file(Path(c.name)).ok());
    std::ostringstream memory;
    ASSERT_TRUE(c.dump(memory).ok());
    const std::string file = FileBytes(Path(c.name));
    // Sizes are compared first, so a mismatch reports two lengths instead of printing megabytes of
    // bytes.
    ASSERT_EQ(file.size(), memory.str().size());
    EXPECT_TRUE(file == memory.str());
  }
  auto loaded = LoadFromFile<HeadB>(Path("wide"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_EQ((*loaded)->Layers.size(), wide->Layers.size());
  ExpectSameMatrix(*std::static_pointer_cast<TinyBase>((*loaded)->Layers[4])->W, *big->W);
  ExpectSameMatrix(*std::static_pointer_cast<HeadA>((*loaded)->Layers[3])->Classifier,
                   *std::static_pointer_cast<HeadA>(wide->Layers[3])->Classifier);
  EXPECT_EQ((*loaded)->Layers[5], nullptr);
  EXPECT_EQ((*loaded)->Base->Name, wide->Base->Name);
}

TEST_F(ModelFileTest, LoadedValuesViewTheFileBytes) {
  std::stringstream s;
  ASSERT_TRUE(Dump(*SampleHead<double>(), s).ok());
  // The bytes are read and decoded in two steps so the test can reach the buffer the decoder
  // worked on.
  auto bytes = detail::ReadStream(s);
  ASSERT_TRUE(bytes.ok());
  auto loaded = detail::Decode<HeadA>(*bytes);
  ASSERT_TRUE(loaded.ok());
  const auto span = (*bytes)->span();
  for (const auto& t : {(*loaded)->Classifier, (*loaded)->Base->W, (*loaded)->Base->Rows[0]}) {
    const double* values = t->Data().F64().data();
    const auto* p = reinterpret_cast<const std::uint8_t*>(values);
    EXPECT_GE(p, span.data());
    EXPECT_LT(p, span.data() + span.size());
    // Each matrix's doubles lie inside the read buffer and at an address divisible by
    // alignof(double), so loading viewed the bytes instead of copying them.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values) % alignof(double), 0u);
  }
}

TEST_F(ModelFileTest, RecordsReadByTheirSharedFields) {
  // A head written as HeadA reads as HeadB through their shared Base field.
  ASSERT_TRUE(DumpToFile(*SampleHead<float>(), Path()).ok());
  // HeadA's Module and Base match HeadB's fields. Classifier is skipped and Layers stays empty.
  auto b = LoadFromFile<HeadB>(Path());
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_NE((*b)->Base, nullptr);
  EXPECT_EQ((*b)->Base->Name, "tiny");
  EXPECT_TRUE((*b)->Layers.empty());

  // The bare base model reads as a head whose Base is empty (only Module is shared).
  ASSERT_TRUE(DumpToFile(*SampleHead<float>()->Base, Path()).ok());
  // TinyBase shares only Module with HeadB, which is enough for the read to succeed with Base left
  // null.
  b = LoadFromFile<HeadB>(Path());
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ((*b)->Base, nullptr);
}

struct NotAModel {
  int Size = 3;
  template <class A>
  void Fields(A& a) {
    a("Size", Size);
  }
};

TEST_F(ModelFileTest, RecordSharingNoFieldFails) {
  // NotAModel stores only Size, a name HeadB does not have.
  ASSERT_TRUE(DumpToFile(NotAModel{}, Path()).ok());
  auto b = LoadFromFile<HeadB>(Path());
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().message(), HasSubstr("shares no field"));
}

TEST_F(ModelFileTest, WriteFailuresReportTheOpenErrorAndCreateNothing) {
  auto head = SampleHead<float>();
  const std::string missing = Path("no/such/folder/model.bin");
  auto s = DumpToFile(*head, missing);
  ASSERT_FALSE(s.ok());
  // Open errors read "open <path>: " followed by the system's error text.
  EXPECT_EQ(s.error().message(), "open " + missing + ": No such file or directory");

  fs::create_directory(Path("folder"));
  s = DumpToFile(*head, Path("folder"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + Path("folder") + ": Is a directory");
  // The listing shows only the folder, so the failed writes created no file.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"folder"}));
}

TEST_F(ModelFileTest, OverwriteReplacesTheWholeFileAndFailedWritesKeepIt) {
  auto big = SampleHead<double>();
  big->Base->W = NewParam(Matrix<double>(64, 64, 0));
  ASSERT_TRUE(DumpToFile(*big, Path()).ok());
  const auto big_size = fs::file_size(Path());
  auto small = SampleHead<float>();
  ASSERT_TRUE(DumpToFile(*small, Path()).ok());
  // A smaller file after the second dump shows the old contents were replaced whole, not
  // overwritten from the start with a leftover tail.
  EXPECT_LT(fs::file_size(Path()), big_size);
  auto loaded = LoadFromFile<HeadA>(Path());
  ASSERT_TRUE(loaded.ok());
  ExpectSameMatrix(*(*loaded)->Base->W, *small->Base->W);

  // An encoding failure (a type that is not registered) leaves the finished file as it was.
  class Unregistered final : public Model {};
  auto bad = std::make_shared<HeadB>();
  bad->Layers = {std::make_shared<Unregistered>()};
  const auto before = fs::file_size(Path());
  auto s = DumpToFile(*bad, Path());
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("is not registered"));
  // The size is unchanged, and the listing holds only the model file, so no partial or temporary
  // file is left.
  EXPECT_EQ(fs::file_size(Path()), before);
  EXPECT_EQ(Listing(), (std::vector<std::string>{kModelFileName}));
}

// A write that fails part way (here: the file-size limit) leaves the old file and no temporary
// file behind. Runs in a child process, since it lowers a process limit.
TEST_F(ModelFileTest, FailedWriteLeavesTheOldFileAlone) {
  ASSERT_TRUE(DumpToFile(*SampleHead<float>(), Path()).ok());
  const auto before = fs::file_size(Path());
  auto big = SampleHead<double>();
  big->Base->W = NewParam(Matrix<double>(256, 256, 0));
  auto write_limited = [&] {
    // With SIGXFSZ ignored, writing past the limit fails with an error instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    // Allows 1 KiB more than the small file. The 256×256 double matrix alone needs 512 KiB, so the
    // new write must cross the limit.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(before + 1024);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto s = DumpToFile(*big, Path());
    // All checks are folded into the exit code, since EXPECT_EXIT judges only how the child ended.
    const bool ok = !s.ok() && s.error().message() == "write " + Path() + ": File too large" &&
                    fs::file_size(Path()) == before && Listing() == std::vector<std::string>{kModelFileName};
    // _Exit skips destructors in the child, so it cannot remove the parent's temporary folder.
    std::_Exit(ok ? 0 : 1);
  };
  // EXPECT_EXIT runs the lambda in a child process, so the lowered file-size limit never reaches
  // the rest of the tests.
  EXPECT_EXIT(write_limited(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ModelFileTest, NewFilesGetTheUsualPermissions) {
  // Fixes the umask at 022 for the write and restores it right after, so the result does not
  // depend on the environment.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(DumpToFile(*SampleHead<float>(), Path()).ok());
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ModelFileTest, StoredParamsAndBuffersMustHoldValues) {
  auto head = SampleHead<float>();
  // Writing a param without a matrix succeeds. Only reading refuses it.
  head->Classifier = std::make_shared<Param>();  // no matrix
  std::stringstream s;
  ASSERT_TRUE(Dump(*head, s).ok());
  auto loaded = Load<HeadA>(s);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().message(), HasSubstr("nn: stored param has no matrix"));

  head = SampleHead<float>();
  // Likewise, a buffer wrapping a null tensor is written without complaint and refused on reading.
  head->Base->Eps = Buf(nullptr);  // a blocker around nothing
  std::stringstream t;
  ASSERT_TRUE(Dump(*head, t).ok());
  loaded = Load<HeadA>(t);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().message(), HasSubstr("gradient blocker has no tensor"));
}

TEST_F(ModelFileTest, BrokenFilesGiveErrors) {
  auto s = LoadFromFile<HeadA>(Path("missing.bin"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + Path("missing.bin") + ": No such file or directory");

  { std::ofstream(Path("empty.bin")); }
  s = LoadFromFile<HeadA>(Path("empty.bin"));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(codec::ErrEmpty()));

  std::stringstream out;
  ASSERT_TRUE(Dump(*SampleHead<float>(), out).ok());
  const std::string good = out.str();
  // Cuts at a third, at a half and one byte short of the end must all fail.
  for (std::size_t cut : {good.size() / 3, good.size() / 2, good.size() - 1}) {
    std::istringstream in(good.substr(0, cut));
    EXPECT_FALSE(Load<HeadA>(in).ok()) << cut;
  }
  // Damage inside every part of the file, including the matrices' own tables: errors or a
  // successful read, never a crash (the sanitizer build checks for bad reads).
  for (std::size_t i = 0; i < good.size(); i += 3) {
    std::string bad = good;
    // Flips four bits in every third byte. The result is ignored, because any outcome other than a
    // crash is acceptable.
    bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    std::istringstream in(bad);
    (void)Load<HeadA>(in);
  }
}

}  // namespace
}  // namespace mirel::nn
