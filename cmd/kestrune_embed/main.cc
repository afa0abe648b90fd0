// kestrune_embed <text_to_embed>: prints the sentence embeddings of the text as one JSON array.
#include <malloc.h>

#include "embed.h"

int main(int argc, char** argv) {
  // The sentences are encoded on several threads at once. With an allocator arena per thread,
  // each arena keeps the pages of the largest graph its thread built, which adds up to tens of MB
  // on a machine with many processors; the graphs' values mostly come from per-thread block lists
  // anyway, so one arena costs no speed.
  mallopt(M_ARENA_MAX, 1);
  return kestrune_embed::Run(argc, argv);
}
