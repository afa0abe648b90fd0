/*
 * Holds the input as a list of splits that starts as one whole-text piece. Split calls cut only
 * untokenized pieces, Tokenize then fills each remaining piece's tokens, and IntoEncoding needs
 * every piece tokenized and maps each token's offsets back to the input.
 */
#include "wendrill/pretokenizedstring/pretokenizedstring.h"

#include <utility>

namespace wendrill::pretokenizedstring {

PreTokenizedString PreTokenizedString::FromString(std::string_view text) {
  PreTokenizedString p;
  p.original_.assign(text);
  p.splits_.push_back({normalizedstring::NormalizedString::FromString(text), std::nullopt});
  return p;
}

common::Status PreTokenizedString::Split(const SplitFunc& f) {
  std::vector<pretokenizedstring::Split> next;
  next.reserve(splits_.size());
  // The new list is built aside and swapped in only at the end, so an error from f leaves splits_
  // untouched; f receives the split's index in the current list.
  for (std::size_t i = 0; i < splits_.size(); ++i) {
    // Tokenized splits are kept as they are and never passed to f.
    if (splits_[i].Tokens.has_value()) {
      next.push_back(splits_[i]);
      continue;
    }
    ASSIGN_OR_RETURN(auto pieces, f(i, splits_[i].NormalizedString));
    for (auto& piece : pieces) {
      if (!piece.NormalizedString.IsEmpty()) next.push_back(std::move(piece));
    }
  }
  splits_ = std::move(next);
  return common::OkStatus();
}

common::Status PreTokenizedString::Tokenize(const TokenizeFunc& g) {
  for (auto& split : splits_) {
    if (split.Tokens.has_value()) continue;
    ASSIGN_OR_RETURN(auto tokens, g(split.NormalizedString));
    split.Tokens = std::move(tokens);
  }
  return common::OkStatus();
}

common::Result<encodings::Encoding> PreTokenizedString::IntoEncoding(std::int64_t word_index,
                                                                     std::int64_t type_id) const {
  encodings::Encoding e;
  // With no splits there is nothing to check, so an empty encoding is returned.
  if (splits_.empty()) return e;
  std::size_t total = 0;
  for (const auto& split : splits_) {
    if (!split.Tokens.has_value()) {
      return common::Error(
          "splits have not been tokenized, call `PreTokenizedString.Tokenize` first");
    }
    total += split.Tokens->size();
  }
  e.Reserve(total);
  for (std::size_t i = 0; i < splits_.size(); ++i) {
    const auto& ns = splits_[i].NormalizedString;
    for (const auto& token : *splits_[i].Tokens) {
      strutils::ByteOffsets offsets = token.Offsets;
      // Token offsets are relative to the piece's normalized text: they map through its alignments
      // to its original, then move by OriginalShift into the input; e.g. shift 10 with {0,3}
      // aligned to {0,3} gives {10,13}. When coercion fails, the piece-relative offsets stay.
      if (auto o = ns.CoerceRangeToOriginal({token.Offsets.Start, token.Offsets.End})) {
        offsets = {o->start + ns.OriginalShift(), o->end + ns.OriginalShift()};
      }
      e.Append({token.ID, token.Value, offsets,
                word_index < 0 ? static_cast<std::int64_t>(i) : word_index, type_id});
    }
  }
  return e;
}

}  // namespace wendrill::pretokenizedstring
