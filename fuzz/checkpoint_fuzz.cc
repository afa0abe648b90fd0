// PyTorch checkpoints in their three layouts (zip, legacy, tar), read from a file that holds the
// input: a checkpoint that reads has every tensor inside its loaded storage, no storage holds more
// bytes than the file, and the decoded values stay within the decoder's value cap.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "draventa/pkg/converter/pytorch/checkpoint.h"
#include "check.h"

namespace {

// A file of this process's own, rewritten for each input.
const std::string& Path() {
  static const std::string path = [] {
    std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    t += "/checkpoint_fuzz.XXXXXX";
    const int fd = ::mkstemp(t.data());
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
    std::atexit([] { ::unlink(Path().c_str()); });
    return t;
  }();
  return path;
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
  FUZZ_CHECK(doc.value_count() <= pt::DecodeOptions().max_values * 4);
  for (const pt::Storage& s : doc.storages()) FUZZ_CHECK(s.bytes().size() <= size);
  for (const pt::Tensor& t : doc.tensors()) {
    if (t.storage != nullptr && t.storage->loaded()) FUZZ_CHECK(pt::CheckTensorBounds(t).ok());
  }
  return 0;
}
