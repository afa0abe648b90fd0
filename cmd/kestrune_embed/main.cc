// kestrune_embed <text_to_embed>: prints the sentence embeddings of the text as one JSON array.
#include <malloc.h>

#include "common/io.h"
#include "embed.h"

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard descriptor must not become one of ours.
  common::ReserveStandardDescriptors();
  // The sentences are encoded on several threads at once. With an allocator arena per thread,
  // each arena keeps the pages of the largest graph its thread built (about 300 MB in all for
  // 2,000 sentences on 8 processors); a single arena makes the threads queue on its lock (three
  // times slower). Four arenas keep both small.
  mallopt(M_ARENA_MAX, 4);
  return kestrune_embed::Run(argc, argv);
}
