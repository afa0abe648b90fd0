// PyTorch checkpoints in their three layouts (zip, legacy, tar), read from a file that holds the
// input: a checkpoint that reads has every tensor inside its loaded storage, and what it holds
// (its pickles' values item by item, its storages' bytes, which views share with their root)
// stays within what its reading charged, and that within the budget of 4 times the file plus the
// allowance; the values that the parameter provider copies out of its tensors fit in what is left.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "draventa/pkg/converter/pytorch/checkpoint.h"
#include "draventa/pkg/converter/pytorch/params_provider.h"
#include "check.h"
#include "document_size.h"

namespace {

// A file of this process's own, rewritten for each input and removed at exit (the text is never
// destroyed, so the exit handler can still read it).
const std::string& Path() {
  static const std::string* const path = [] {
    std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    t += "/checkpoint_fuzz.XXXXXX";
    const int fd = ::mkstemp(t.data());
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
    std::atexit([] { ::unlink(path->c_str()); });
    return new std::string(std::move(t));
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pt = draventa::converter::pytorch;
  const std::string& path = Path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);

  common::Result<pt::Checkpoint> checkpoint = pt::ReadCheckpoint(path);
  if (!checkpoint.ok()) {
    FUZZ_CHECK(!checkpoint.error().message().empty());
    return 0;
  }
  pt::Document& doc = checkpoint->document();
  const pt::Budget& budget = checkpoint->budget();
  FUZZ_CHECK(budget.limit() == pt::Budget::ForFile(size).limit());
  FUZZ_CHECK(budget.used() <= budget.limit());
  std::uint64_t held = DocumentSize(doc);
  for (const pt::Storage& s : doc.storages()) {
    if (s.view().root == nullptr) held += s.bytes().size();
  }
  FUZZ_CHECK(held <= budget.used());
  for (const pt::Tensor& t : doc.tensors()) {
    if (t.storage != nullptr && t.storage->loaded()) FUZZ_CHECK(pt::CheckTensorBounds(t).ok());
  }

  // The values copied out (64-bit: every list is a copy; lists that share memory count once).
  std::vector<std::pair<std::string, pt::Values<double>>> lists;
  if (pt::LoadTensors<double>(path, nullptr, lists).ok()) {
    std::set<const double*> seen;
    std::uint64_t copied = 0;
    for (const auto& [name, values] : lists) {
      if (seen.insert(values.data()).second) copied += values.size() * sizeof(double);
    }
    FUZZ_CHECK(copied <= budget.limit() - budget.used());
  }
  return 0;
}
