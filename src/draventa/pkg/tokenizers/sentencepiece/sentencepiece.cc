/*
 * Wraps the internal Sentencepiece with a shared term table. Tokenize yields the segmenter's piece
 * texts, TokensToIDs and IDsToTokens translate through the table, and Detokenize turns leading
 * markers back into blanks. NewFromModelFolder chooses its files by whether the folder has a
 * "vocab.json", and TermTablePath applies the same test.
 */
#include "draventa/pkg/tokenizers/sentencepiece/sentencepiece.h"

#include <filesystem>

#include "common/strings.h"

namespace draventa::tokenizers::sentencepiece {
namespace {

// The byte sequence that Detokenize takes as a piece's leading marker.
constexpr std::string_view kMarkerUTF8 = "\xE2\x96\x81";

// Whether the folder's term table is its "vocab.json" (else its "spiece.model" holds one).
bool HasVocabJSON(const std::filesystem::path& dir) {
  // With an error_code, a failing check returns false instead of throwing, so the folder is then
  // read as holding "spiece.model".
  std::error_code ec;
  return std::filesystem::exists(dir / "vocab.json", ec);
}

}  // namespace

std::vector<std::string> Tokenizer::Tokenize(std::string_view text) const {
  std::vector<internal::Token> tokens = sp_.Tokenize(text);
  std::vector<std::string> out;
  out.reserve(tokens.size());
  // The tokens are local, so their texts are moved out rather than copied.
  for (auto& t : tokens) out.push_back(std::move(t.Text));
  return out;
}

common::Result<std::vector<std::int64_t>> Tokenizer::TokensToIDs(
    std::span<const std::string> tokens) const {
  std::vector<std::int64_t> ids;
  ids.reserve(tokens.size());
  for (const std::string& t : tokens) {
    auto [id, ok] = vocab_->GetID(t);
    if (!ok) {
      // "<unk>" is looked up again for each missing token. The first miss without it fails the
      // whole call.
      auto [unk, unk_ok] = vocab_->GetID("<unk>");
      if (!unk_ok) return common::Error("unknown token ID not found for token " + common::Quote(t));
      id = unk;
    }
    ids.push_back(id);
  }
  return ids;
}

common::Result<std::vector<std::string>> Tokenizer::IDsToTokens(
    std::span<const std::int64_t> ids) const {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) {
    auto [term, ok] = vocab_->GetString(id);
    // Stops at the first id without a term and returns no partial list.
    if (!ok) return common::Error("unknown token string value for ID " + std::to_string(id));
    out.emplace_back(term);
  }
  return out;
}

std::string Tokenizer::Detokenize(std::span<const std::string> tokens) const {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string_view piece = tokens[i];
    // Example: marker + "Hello" and marker + "world" give "Hello world". A piece without the
    // marker is appended with no blank.
    if (piece.starts_with(kMarkerUTF8)) {
      piece.remove_prefix(kMarkerUTF8.size());
      if (i > 0) out.push_back(' ');
    }
    out.append(piece);
  }
  return out;
}

std::string TermTablePath(const std::string& folder) {
  const std::filesystem::path dir(folder);
  return (dir / (HasVocabJSON(dir) ? "vocab.json" : "spiece.model")).string();
}

common::Result<Tokenizer> NewFromModelFolder(const std::string& folder, bool lowercase) {
  const std::filesystem::path dir(folder);
  // Without "vocab.json", a single file supplies both the segmenter and its term table.
  if (!HasVocabJSON(dir)) {
    const std::string model_path = (dir / "spiece.model").string();
    auto loaded = internal::NewSentencepieceAndVocabFromFile(model_path, lowercase);
    if (!loaded.ok()) {
      return common::Error::Wrap("loading sentence-piece from file " + model_path, loaded.error());
    }
    auto& [sp, vocab] = *loaded;
    return Tokenizer(std::move(sp),
                     std::make_shared<const wendrill::vocabulary::Vocabulary>(std::move(vocab)));
  }
  const std::string vocab_path = (dir / "vocab.json").string();
  auto vocab = wendrill::vocabulary::Vocabulary::FromJSONFile(vocab_path);
  if (!vocab.ok()) {
    return common::Error::Wrap("loading vocabulary from file " + vocab_path, vocab.error());
  }
  const std::string model_path = (dir / "source.spm").string();
  auto sp = internal::NewSentencepieceFromFile(model_path, lowercase);
  if (!sp.ok()) {
    return common::Error::Wrap("loading sentence-piece from file " + model_path, sp.error());
  }
  return Tokenizer(*std::move(sp),
                   std::make_shared<const wendrill::vocabulary::Vocabulary>(*std::move(vocab)));
}

}  // namespace draventa::tokenizers::sentencepiece
