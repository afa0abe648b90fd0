// Test helper: downloads one model, as a run of the program would, so that a test can interrupt
// a real process in the middle of a download.
//
//   draventa_download_child <hub endpoint> <models folder> <model name> [no-threads]
//
// With "no-threads", no thread can start in the process (each would need a stack larger than the
// address space), as when the system has none left to give.
#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "draventa/pkg/downloader/downloader.h"

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "no-threads")) {
    std::fprintf(stderr, "usage: %s <endpoint> <models folder> <model name> [no-threads]\n",
                 argv[0]);
    return 2;
  }
  if (argc == 5) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 ||
        pthread_attr_setstacksize(&attr, std::size_t{1} << 46) != 0 ||
        pthread_setattr_default_np(&attr) != 0) {
      std::fprintf(stderr, "cannot change the default thread stack size\n");
      return 2;
    }
  }
  draventa::downloader::Settings settings;
  settings.endpoint = argv[1];
  const common::Status status = draventa::downloader::Download(argv[2], argv[3], false, "", settings);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
