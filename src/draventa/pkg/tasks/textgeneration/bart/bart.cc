/*
 * Implements text generation for BART-family models. Loading reads the model and picks a
 * sentence-piece tokenizer when "spiece.model" or "source.spm" is present, else a byte-level BPE
 * one. It then checks the settings stored in the model file. Generate tokenizes the text and
 * checks its length against max_length, and max_length against the position tables. It then runs a
 * beam search whose next-token scores come from a decoding session filtered by the temperature,
 * top-k and top-p processors. Each sequence is detokenized without special ids. The model and
 * tokenizer are only read after loading; each call builds its own session and decoder.
 */
#include "draventa/pkg/tasks/textgeneration/bart/bart.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <unordered_map>
#include <utility>

#include "common/paths.h"
#include "common/strings.h"
#include "draventa/pkg/tasks/internal/bart/loader.h"
#include "draventa/pkg/tasks/internal/text.h"

namespace draventa::tasks::textgeneration::bart {
namespace {

namespace mb = models::bart;
namespace gu = generationutils;

// The score given to tokens that top-k or top-p filter out, so their probability becomes zero.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// A file counts as existing unless asking for its status says that it does not exist.
bool doesFileExist(const std::string& path) {
  // A stat failure for any reason other than ENOENT still counts as existing. For example, an
  // unreadable "spiece.model" still takes the sentence-piece path, whose loader then fails.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// Widens ids to 64 bits and, when asked, drops every special id. Example: with start id 0 and end
// id 2, ids 0, 45, 2 become 45 alone.
std::vector<std::int64_t> Kept(const std::vector<int>& ids, const SpecialIDs& special,
                               bool skip_special_tokens) {
  std::vector<std::int64_t> out;
  out.reserve(ids.size());
  for (int id : ids) {
    if (skip_special_tokens && special.IsSpecial(id)) continue;
    out.push_back(id);
  }
  return out;
}

common::Result<std::unique_ptr<const Tokenizer>> loadSentencePieceTokenizer(
    const std::string& model_path, const mb::Model& bart) {
  constexpr std::string_view kFailure =
      "failed to load sentencepiece tokenizer for text generation";
  // The case of the text is kept: the tokenizer is built with lowercase off.
  auto sp = tokenizers::sentencepiece::NewFromModelFolder(model_path, /*lowercase=*/false);
  if (!sp.ok()) return common::Error::Wrap(kFailure, sp.error());
  // A piece that is no term of the table takes the id of "<unk>".
  const std::string_view terms[] = {"<unk>"};
  // Fails unless "<unk>" is in the term table with an id inside the model's token table; the error
  // names the term table file.
  if (auto checked = internal::bart::CheckTerms(
          terms, sp->Vocab(), tokenizers::sentencepiece::TermTablePath(model_path), bart);
      !checked.ok()) {
    return common::Error::Wrap(kFailure, checked.error());
  }
  return std::unique_ptr<const Tokenizer>(std::make_unique<SentencePieceTokenizer>(
      std::move(sp).value(), SpecialIDs::FromConfig(bart.Config)));
}

// The byte-level form looks up no term by name: characters outside "vocab.json" are left out,
// and ids without a term are skipped when decoding.
common::Result<std::unique_ptr<const Tokenizer>> loadBPETokenizer(const std::string& model_path,
                                                                  const mb::Model& bart) {
  auto bpe = wendrill::bpetokenizer::NewFromModelFolder(model_path);
  if (!bpe.ok()) {
    return common::Error::Wrap("failed to load bpe tokenizer for text generation", bpe.error());
  }
  const mb::Config& config = bart.Config;
  // The configuration's extra special tokens are handed to the BPE tokenizer by id, and only when
  // there are any.
  if (!config.ExtraSpecialTokens.empty()) {
    std::unordered_map<std::int64_t, std::string> extra;
    for (const auto& [id, text] : config.ExtraSpecialTokens) extra.emplace(id, text);
    bpe->SetExtraSpecialTokens(std::move(extra));
  }
  return std::unique_ptr<const Tokenizer>(
      std::make_unique<BPETokenizer>(std::move(bpe).value(), SpecialIDs::FromConfig(config)));
}

common::Result<std::unique_ptr<const Tokenizer>> resolveTokenizer(const std::string& model_path,
                                                                  const mb::Model& bart) {
  // Either sentence-piece file selects that form. Otherwise the BPE form is tried, and a failure
  // there is wrapped as a BPE load error.
  if (doesFileExist(common::JoinPath(model_path, "spiece.model")) ||
      doesFileExist(common::JoinPath(model_path, "source.spm"))) {
    return loadSentencePieceTokenizer(model_path, bart);
  }
  return loadBPETokenizer(model_path, bart);
}

// Runs the beam search over a decoding session of the model.
common::Result<gu::DecodeResult> process(const mb::ModelForConditionalGeneration& model,
                                         const common::context::Context& ctx,
                                         const std::vector<int>& ids, const Options& options) {
  // The number of beams comes from the model configuration, and the top-p processor is built for
  // that count.
  const mb::Config& c = model.Bart->Config;
  ASSIGN_OR_RETURN(gu::ScoreProcessor processor, logProbProcessor(options, c.NumBeams));
  // The session starts from the input ids and applies the combined processor to the scores of each
  // step.
  ASSIGN_OR_RETURN(mb::DecodingSession session,
                   mb::DecodingSession::Start(model, ids, std::move(processor), true, c.NumBeams));
  gu::BeamSearchDecoder decoder;
  decoder.Config = decoderConfig(c);
  // The lambda borrows the session by reference; the session and the decoder both end with this
  // call.
  decoder.Predict = [&session](const std::vector<std::vector<int>>& sequences,
                               const std::vector<int>& last_beam_indices) {
    return session.Next(sequences, last_beam_indices);
  };
  // Sampling happens only when Sample is set and true; otherwise the top-k selection takes the
  // best candidates.
  const bool sample = options.Sample.Valid && options.Sample.Value;
  decoder.SelectNext = sample ? gu::SelectNextMultinomial : gu::SelectNextTopK;
  return decoder.Decode(ctx);
}

}  // namespace

const common::Error& ErrInputTooLong() {
  static const common::Error kErr("input sequence too long");
  return kErr;
}

SpecialIDs SpecialIDs::FromConfig(const mb::Config& c) {
  // The aggregate's field order is end, start, padding, decoder start, so the arguments must
  // follow it.
  return SpecialIDs{c.EosTokenID, c.BosTokenID, c.PadTokenID, c.DecoderStartTokenID};
}

// Byte-level form: start id, text ids, end id. Example: text ids 100, 200 with start 0 and end 2
// give 0, 100, 200, 2. The 64-bit ids are narrowed to int.
common::Result<std::vector<int>> BPETokenizer::Tokenize(std::string_view text) const {
  ASSIGN_OR_RETURN(wendrill::encodings::Encoding enc, Tokenizer.Encode(text));
  std::vector<int> ids;
  ids.reserve(enc.IDs.size() + 2);
  ids.push_back(IDs.BosTokenID);
  for (std::int64_t id : enc.IDs) ids.push_back(static_cast<int>(id));
  ids.push_back(IDs.EosTokenID);
  return ids;
}

std::string BPETokenizer::Detokenize(const std::vector<int>& ids, bool skip_special_tokens) const {
  return Tokenizer.Detokenize(Kept(ids, IDs, skip_special_tokens));
}

common::Result<std::vector<int>> SentencePieceTokenizer::Tokenize(std::string_view text) const {
  // An empty text is the end id alone (the piece tokenizer would give a lone blank marker).
  if (text.empty()) return std::vector<int>{IDs.EosTokenID};
  const std::vector<std::string> pieces = Tokenizer.Tokenize(text);
  ASSIGN_OR_RETURN(const std::vector<std::int64_t> piece_ids, Tokenizer.TokensToIDs(pieces));
  std::vector<int> ids;
  ids.reserve(piece_ids.size() + 1);
  for (std::int64_t id : piece_ids) ids.push_back(static_cast<int>(id));
  // Only the end id is appended; unlike the byte-level form, no start id comes first.
  ids.push_back(IDs.EosTokenID);
  return ids;
}

std::string SentencePieceTokenizer::Detokenize(const std::vector<int>& ids,
                                               bool skip_special_tokens) const {
  // An id without a term (a model whose vocabulary is larger than the term table) is skipped, as
  // the byte-pair form does.
  std::vector<std::string> pieces;
  for (std::int64_t id : Kept(ids, IDs, skip_special_tokens)) {
    if (auto [term, found] = Tokenizer.Vocab().GetString(id); found) pieces.emplace_back(term);
  }
  return Tokenizer.Detokenize(pieces);
}

// Builds the processors in a fixed order (temperature, then top-k, then top-p) and combines them
// with ProcessScores; an unset option adds nothing. A temperature that TemperatureProcessor
// rejects fails the whole call.
common::Result<gu::ScoreProcessor> logProbProcessor(const Options& options, int num_beams) {
  std::vector<gu::ScoreProcessor> list;
  if (const double* t = options.Temperature.ValuePtr()) {
    ASSIGN_OR_RETURN(gu::ScoreProcessor p, gu::TemperatureProcessor(*t));
    list.push_back(std::move(p));
  }
  if (const int* k = options.TopK.ValuePtr()) list.push_back(gu::TopKProcessor(*k, kNegInf));
  if (const double* p = options.TopP.ValuePtr()) {
    ASSIGN_OR_RETURN(gu::ScoreProcessor top_p,
                     gu::TopPProcessor(*p, kNegInf, num_beams < 2 ? 1 : 2));
    list.push_back(std::move(top_p));
  }
  return gu::ProcessScores(std::move(list));
}

// Copies the generation fields of the configuration field for field, with no checks of its own;
// the stored settings are checked at load.
gu::BeamSearchSettings decoderConfig(const mb::Config& c) {
  gu::BeamSearchSettings s;
  s.NumBeams = c.NumBeams;
  s.MinLength = c.MinLength;
  s.MaxLength = c.MaxLength;
  s.IsEncoderDecoder = c.IsEncoderDecoder;
  s.BosTokenID = c.BosTokenID;
  s.EosTokenID = c.EosTokenID;
  s.PadTokenID = c.PadTokenID;
  s.VocabSize = c.VocabSize;
  s.DecoderStartTokenID = c.DecoderStartTokenID;
  s.LengthPenalty = c.LengthPenalty;
  s.EarlyStopping = c.EarlyStopping;
  s.BadWordsIDs = c.BadWordsIDs;
  s.NoRepeatNGramSize = c.NoRepeatNGramSize;
  return s;
}

int positionLimit(const mb::Model& m) { return mb::SizesOf(m).Positions; }

common::Result<Response> TextGeneration::Generate(const common::context::Context& ctx,
                                                  std::string_view text,
                                                  const Options* options) const {
  // Used when options is null: temperature 1 leaves the scores unchanged, and no sampling means
  // top-k selection. The defaults live on the stack, and opts refers to them only during this
  // call.
  Options defaults;
  defaults.Temperature = utils::nullable::Of(1.0);
  defaults.Sample = utils::nullable::Of(false);
  const Options& opts = options != nullptr ? *options : defaults;

  ASSIGN_OR_RETURN(std::vector<int> ids, Tokenizer->Tokenize(text));
  const mb::Config& c = Model->Bart->Config;
  // The input alone must fit max_length. Example: with max_length 20, a 21-id input fails as
  // "input sequence too long: 21 > 20".
  RETURN_IF_ERROR(internal::CheckLength(ids.size(), c.MaxLength, ErrInputTooLong()));
  // The input and every decoding position stay below "max_length": a longer "max_length" than
  // the position tables would run past them in the middle of the decoding. That is a fault of
  // the setting, whatever the input.
  const int limit = positionLimit(*Model->Bart);
  if (c.MaxLength > limit) {
    return common::Error(
        common::Sprintf("max_length %d exceeds the model's %d positions", c.MaxLength, limit));
  }

  ASSIGN_OR_RETURN(gu::DecodeResult decoded, process(*Model, ctx, ids, opts));
  Response r;
  r.Texts.reserve(decoded.Sequences.size());
  // Each sequence is decoded without special ids. A sequence with no matching score gets 0, so
  // Texts and Scores always have the same length.
  for (std::size_t i = 0; i < decoded.Sequences.size(); ++i) {
    r.Texts.push_back(Tokenizer->Detokenize(decoded.Sequences[i], /*skip_special_tokens=*/true));
    r.Scores.push_back(i < decoded.Scores.size() ? decoded.Scores[i] : 0);
  }
  return r;
}

common::Result<std::unique_ptr<TextGeneration>> LoadTextGeneration(const std::string& model_path) {
  // The predicate rejects a loaded model without its projection, which generation needs.
  ASSIGN_OR_RETURN(std::shared_ptr<mb::ModelForConditionalGeneration> m,
                   internal::bart::LoadModel<mb::ModelForConditionalGeneration>(
                       model_path, "conditional-generation",
                       [](const auto& model) { return model.Projection != nullptr; }));
  ASSIGN_OR_RETURN(std::unique_ptr<const Tokenizer> tokenizer,
                   resolveTokenizer(model_path, *m->Bart));
  // The byte-pair form opens every input with the start id.
  const bool uses_bos = dynamic_cast<const BPETokenizer*>(tokenizer.get()) != nullptr;
  // The stored settings are checked for the chosen tokenizer form: uses_bos adds the start id to
  // the ids that must lie inside the token table.
  RETURN_IF_ERROR(internal::bart::CheckStoredSettings(model_path, *m->Bart, mb::Head::kGeneration,
                                                      uses_bos, 0));
  return std::make_unique<TextGeneration>(std::move(m), std::move(tokenizer));
}

}  // namespace draventa::tasks::textgeneration::bart
