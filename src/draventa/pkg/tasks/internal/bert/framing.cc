/*
 * Turns text into BERT word pieces and checks them before a forward pass. FrameText and
 * TokenizeKeepingMasks produce the pieces. CheckPieces confirms that a framed sequence fits the
 * model's word, position and segment tables. ParseID2Label turns the id2label map of the config
 * into a list of labels by index.
 */
#include "draventa/pkg/tasks/internal/bert/framing.h"

#include <cerrno>
#include <cstdlib>

#include "common/strings.h"
#include "common/utf8.h"
#include "draventa/pkg/tasks/internal/text.h"

namespace draventa::tasks::internal::bert {

std::vector<std::string> FrameText(
    const tokenizers::wordpiecetokenizer::WordPieceTokenizer& tokenizer, std::string_view text,
    bool lower_case) {
  std::vector<tokenizers::StringOffsetsPair> tokens;
  if (lower_case) {
    tokens = tokenizer.Tokenize(ToLower(text));
  } else {
    tokens = tokenizer.Tokenize(text);
  }
  std::vector<std::string> pieces;
  pieces.reserve(tokens.size() + 2);
  pieces.emplace_back("[CLS]");
  for (auto& t : tokens) pieces.push_back(std::move(t.String));
  pieces.emplace_back("[SEP]");
  return pieces;
}

std::vector<tokenizers::StringOffsetsPair> TokenizeKeepingMasks(
    const tokenizers::wordpiecetokenizer::WordPieceTokenizer& tokenizer, std::string_view text,
    bool lower_case) {
  static constexpr std::string_view kMask = "[MASK]";
  std::vector<tokenizers::StringOffsetsPair> out;
  std::size_t at = 0;          // byte where the current segment begins
  std::int64_t at_chars = 0;   // its offset in characters
  // The test uses <= so that the segment after the last marker is still tokenized, even when it is
  // empty. For example, "a [MASK]." gives the segment "a " with offsets shifted by 0, then the
  // marker at characters 2..8, then "." shifted by 8.
  while (at <= text.size()) {
    const std::size_t hit = text.find(kMask, at);
    const std::size_t end = hit == std::string_view::npos ? text.size() : hit;
    const std::string_view segment = text.substr(at, end - at);
    std::vector<tokenizers::StringOffsetsPair> pieces =
        lower_case ? tokenizer.Tokenize(ToLower(segment)) : tokenizer.Tokenize(segment);
    for (auto& p : pieces) {
      p.Offsets.Start += at_chars;
      p.Offsets.End += at_chars;
      out.push_back(std::move(p));
    }
    // Counts the characters of the original segment, not of its lower-cased copy, so later offsets
    // stay in characters of `text`.
    for (std::size_t i = 0; i < segment.size(); ++at_chars) {
      i += common::DecodeRune(segment, i).width;
    }
    if (hit == std::string_view::npos) break;
    // 6 is the character length of "[MASK]", which is all ASCII.
    out.push_back({std::string(kMask), {at_chars, at_chars + 6}});
    at_chars += 6;
    at = hit + kMask.size();
  }
  return out;
}

common::Status CheckPieces(const models::bert::Model& bert,
                          const std::vector<std::string>& pieces) {
  const models::bert::Embeddings& e = *bert.Embeddings;
  if (pieces.size() > static_cast<std::size_t>(e.Positions->Size)) {
    return common::Error(common::Sprintf("bert: %zu word pieces; the model has %d positions",
                                         pieces.size(), e.Positions->Size));
  }
  int type = 0;
  // `type` counts the "[SEP]" pieces before index i, so a "[SEP]" belongs to the segment it
  // closes. For "[CLS] a [SEP] b [SEP]" the types are 0,0,0,1,1, and a model with one token type
  // refuses "b".
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto [id, found] = e.Vocab->ID(pieces[i]);
    if (!found || id < 0 || id >= e.Tokens->Size) {
      return common::Error("bert: word piece " + common::Quote(pieces[i]) +
                           " has no row in the model's word table");
    }
    if (type >= e.TokenTypes->Size) {
      return common::Error(common::Sprintf(
          "bert: word piece %zu is in segment %d; the model has %d segment types", i, type,
          e.TokenTypes->Size));
    }
    if (pieces[i] == "[SEP]") ++type;
  }
  return common::OkStatus();
}

common::Result<std::vector<std::string>> ParseID2Label(
    const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return std::vector<std::string>{"LABEL_0", "LABEL_1"};
  std::vector<std::string> out(labels.size());
  for (const auto& [key, value] : labels) {
    // Allows one leading sign, then requires at least one digit: "" and "-" fail, while "+3"
    // passes.
    std::size_t i = (!key.empty() && (key[0] == '+' || key[0] == '-')) ? 1 : 0;
    bool digits = i < key.size();
    for (std::size_t j = i; j < key.size(); ++j) digits = digits && key[j] >= '0' && key[j] <= '9';
    if (!digits) {
      return common::Error("\"id2label\" key " + common::Quote(key) + " is not a whole number");
    }
    errno = 0;
    const long long index = std::strtoll(key.c_str(), nullptr, 10);
    if (errno == ERANGE) {
      return common::Error("\"id2label\" key " + common::Quote(key) +
                           " is not a whole number within 64 bits");
    }
    // Indices outside 0..n-1 are dropped, and a slot that no key names keeps an empty string:
    // {"0":"a","5":"b"} yields ["a", ""].
    if (index >= 0 && static_cast<unsigned long long>(index) < out.size()) {
      out[static_cast<std::size_t>(index)] = value;
    }
  }
  return out;
}

}  // namespace draventa::tasks::internal::bert
