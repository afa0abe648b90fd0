// Test helper: downloads one model, as a run of the program would, so that a test can interrupt
// a real process in the middle of a download.
//
//   draventa_download_child <hub endpoint> <models folder> <model name>
#include <cstdio>

#include "draventa/pkg/downloader/downloader.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <endpoint> <models folder> <model name>\n", argv[0]);
    return 2;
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
