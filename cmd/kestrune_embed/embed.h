// The embedding command: text in, sentence embeddings out as one JSON document.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrune_embed {

// One output record.
struct EmbeddingResult {
  std::string Text;            // "text": the sentence, trimmed
  std::vector<double> Vector;  // "vector": the embedding, widened to 64 bits
};

// The results as one compact JSON document ("null" when there are none), or nothing when a value
// cannot be written (NaN or an infinity).
std::optional<std::string> ResultsJSON(const std::optional<std::vector<EmbeddingResult>>& results);

// The user's home folder joined with ".kestrune" and "models", created with every missing parent
// (0755 before the file-creation mask). `error` receives the message of a failure:
// "Error getting home directory: ..." or "Error creating models directory: ...".
std::optional<std::string> PrepareModelsDir(std::string& error);

// The main routine: returns the exit status.
int Run(int argc, char** argv);

}  // namespace kestrune_embed
