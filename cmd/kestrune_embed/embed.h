// The embedding command: text in, sentence embeddings out as one JSON document.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrune_embed {

// One output record.
struct EmbeddingResult {
  std::string Text;            // "text": the sentence, trimmed
  std::vector<double> Vector;  // "vector": the embedding, widened to 64 bits
};

// The results as one compact JSON document ("null" when there are none), or nothing when a value
// cannot be written (NaN or an infinity).
std::optional<std::string> ResultsJSON(const std::optional<std::vector<EmbeddingResult>>& results);

// Appends one record, {"text":...,"vector":[...]}, exactly as ResultsJSON writes it inside the
// list. Returns false, appending nothing, when a value is NaN or an infinity.
bool AppendResultJSON(std::string& out, std::string_view text, const std::vector<double>& vector);

// Encodes one text: its vector widened to 64 bits, or the error.
using Encoder = std::function<common::Result<std::vector<double>>(std::string_view text)>;

// Where EncodeAll writes: pieces of the JSON document, whose writing may fail, and whole lines of
// standard error.
struct Output {
  std::function<common::Status(std::string_view)> Out;
  std::function<void(std::string_view)> Err;
};

// Encodes the texts concurrently (a window of texts in flight, on the usable processors) and
// writes, in input order and streamed as the results come in, the JSON document of the results
// ("null" and a line end when none was encoded) and the line "Failed to encode sentence: ..." of
// each text that failed, or whose vector holds NaN or an infinity, which JSON cannot hold. The
// bytes are those that encoding one text after the other and writing ResultsJSON would give.
// The first failure of Out ends the work: nothing more is written nor encoded, and it is returned.
common::Status EncodeAll(const std::vector<std::string_view>& texts, const Encoder& encode,
                         const Output& output);

// The user's home folder joined with ".kestrune" and "models", created with every missing parent
// (0755 before the file-creation mask). `error` receives the message of a failure:
// "Error getting home directory: ..." or "Error creating models directory: ...".
std::optional<std::string> PrepareModelsDir(std::string& error);

// The main routine: returns the exit status. A failure to write standard output, or to close it,
// ends it with "Write error: <cause>" on standard error and status 1.
int Run(int argc, char** argv);

}  // namespace kestrune_embed
