// Text generation over a converted BART-family conditional-generation model folder ("bart",
// "marian", "pegasus"): beam search over the model's decoding step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/generationutils/generationutils.h"
#include "draventa/pkg/models/bart/bart.h"
#include "draventa/pkg/tasks/textgeneration/textgeneration.h"
#include "draventa/pkg/tokenizers/sentencepiece/sentencepiece.h"
#include "wendrill/bpetokenizer/bpetokenizer.h"

namespace draventa::tasks::textgeneration::bart {

// "input sequence too long", returned wrapped as "input sequence too long: <count> > <max>".
const common::Error& ErrInputTooLong();

// Text to ids and back. Implementations are read-only: both operations may run on several threads.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual common::Result<std::vector<int>> Tokenize(std::string_view text) const = 0;
  // With `skip_special_tokens`, every id equal to the end, start, padding or decoder-start id is
  // dropped, wherever it stands.
  virtual std::string Detokenize(const std::vector<int>& ids, bool skip_special_tokens) const = 0;
};

// The special ids of a model's configuration.
struct SpecialIDs {
  int EosTokenID = 0;
  int BosTokenID = 0;
  int PadTokenID = 0;
  int DecoderStartTokenID = 0;

  bool IsSpecial(int id) const {
    return id == EosTokenID || id == PadTokenID || id == BosTokenID || id == DecoderStartTokenID;
  }
  static SpecialIDs FromConfig(const models::bart::Config& c);
};

// The byte-level BPE form: start id, the ids of the text, end id.
class BPETokenizer final : public Tokenizer {
 public:
  BPETokenizer(wendrill::bpetokenizer::BPETokenizer tokenizer, SpecialIDs ids)
      : Tokenizer(std::move(tokenizer)), IDs(ids) {}
  common::Result<std::vector<int>> Tokenize(std::string_view text) const override;
  std::string Detokenize(const std::vector<int>& ids, bool skip_special_tokens) const override;

  wendrill::bpetokenizer::BPETokenizer Tokenizer;
  SpecialIDs IDs;
};

// The sentence-piece form: the ids of the pieces, end id.
class SentencePieceTokenizer final : public Tokenizer {
 public:
  SentencePieceTokenizer(tokenizers::sentencepiece::Tokenizer tokenizer, SpecialIDs ids)
      : Tokenizer(std::move(tokenizer)), IDs(ids) {}
  common::Result<std::vector<int>> Tokenize(std::string_view text) const override;
  std::string Detokenize(const std::vector<int>& ids, bool skip_special_tokens) const override;

  tokenizers::sentencepiece::Tokenizer Tokenizer;
  SpecialIDs IDs;
};

// Read-only after loading; each Generate builds its own decoding state, so calls may run at once
// and a failed call leaves the task usable.
class TextGeneration final : public textgeneration::Interface {
 public:
  TextGeneration(std::shared_ptr<const models::bart::ModelForConditionalGeneration> model,
                 std::unique_ptr<const bart::Tokenizer> tokenizer)
      : Model(std::move(model)), Tokenizer(std::move(tokenizer)) {}

  common::Result<Response> Generate(const common::context::Context& ctx, std::string_view text,
                                    const Options* options) const override;

  std::shared_ptr<const models::bart::ModelForConditionalGeneration> Model;
  std::unique_ptr<const bart::Tokenizer> Tokenizer;
};

// Loads the task from a converted model folder: "mirel_model.bin" and the tokenizer files
// ("spiece.model", or "source.spm" with "vocab.json", for the sentence-piece form; else
// "vocab.json" and "merges.txt"). What every call relies on is checked here, each failure naming
// the file and the way out: a sentence-piece term table holds "<unk>" inside the token table; the
// settings stored in the model file pass the checks of the generation head
// (models::bart::CheckSettings: the padding, end and decoder-start ids, and the start id of the
// byte-pair form, lie inside the token table, "num_beams" and "max_length" within the model's ids
// and positions, and what they and the rules forbidding tokens cost a step within its bounds).
common::Result<std::unique_ptr<TextGeneration>> LoadTextGeneration(const std::string& model_path);

// The processors that the options ask for, in the order temperature, top-k, top-p; an invalid
// temperature (negative or NaN) is an error.
common::Result<generationutils::ScoreProcessor> logProbProcessor(const Options& options,
                                                                 int num_beams);

// The beam-search settings of a model configuration.
generationutils::BeamSearchSettings decoderConfig(const models::bart::Config& c);

// The number of positions of the model's shortest position table (encoder or decoder).
int positionLimit(const models::bart::Model& m);

}  // namespace draventa::tasks::textgeneration::bart
