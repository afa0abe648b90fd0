// kestrune_embed <text_to_embed>: prints the sentence embeddings of the text as one JSON array.
#include "embed.h"

int main(int argc, char** argv) { return kestrune_embed::Run(argc, argv); }
