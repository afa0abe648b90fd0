// PyTorch checkpoints in their three layouts (zip, legacy, tar), read from a file that holds the
// input: a checkpoint that reads has every tensor inside its loaded storage, no storage holds more
// bytes than the file, and the decoded values grow no faster than the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "draventa/pkg/converter/pytorch/checkpoint.h"
#include "check.h"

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
  // A checkpoint holds many pickles in the tar layout; every value costs at least one opcode byte.
  FUZZ_CHECK(doc.value_count() <= 2 * size + 16);
  for (const pt::Storage& s : doc.storages()) FUZZ_CHECK(s.bytes().size() <= size);
  for (const pt::Tensor& t : doc.tensors()) {
    if (t.storage != nullptr && t.storage->loaded()) FUZZ_CHECK(pt::CheckTensorBounds(t).ok());
  }
  return 0;
}
