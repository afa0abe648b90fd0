// Sentence-piece segmentation: reading the pieces of a SentencePiece model file, the piece trie,
// normalization of the input and best-score segmentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "wendrill/vocabulary/vocabulary.h"

namespace draventa::tokenizers::sentencepiece::internal {

// Piece types of the model format.
enum PieceType : int {
  kNormal = 1,
  kUnknown = 2,
  kControl = 3,
  kUserDefined = 4,
  kUnused = 5,
  kByte = 6,
};

// One piece as stored in the model file.
struct ModelPiece {
  std::string piece;
  float score = 0;
  int type = kNormal;
};

// The pieces (field 1 of the model message, in file order) of a serialized SentencePiece model;
// every other field is skipped. Fails when the bytes are not a well-formed message, when a piece
// is not valid UTF-8, or when the model has no pieces.
common::Result<std::vector<ModelPiece>> DecodeModelPieces(std::string_view data);

// A piece found in a text: its id and its text (blanks as U+2581).
struct Token {
  std::int32_t ID = 0;
  std::string Text;

  friend bool operator==(const Token&, const Token&) = default;
};

// The marker that stands for a blank inside pieces.
inline constexpr char32_t kMarker = 0x2581;

// True for the characters that normalization removes.
bool IsRemovedControl(char32_t c);
// True for the characters of the Unicode White_Space property.
bool IsWhiteSpace(char32_t c);

// The pieces' trie, the lower-case flag, the unknown id and the control words. Built once and
// only read afterwards: Tokenize may run on several threads at once.
class Sentencepiece {
 public:
  explicit Sentencepiece(bool lowercase);

  // Adds a piece to the trie (an empty text adds nothing; a text added again takes the new score
  // and id).
  void Insert(std::string_view piece, float score, std::int32_t id);
  void SetUnknown(std::int32_t id) { unknown_ = id; }
  void AddControlWord(std::string text, std::int32_t id) { control_words_[std::move(text)] = id; }

  // The text's code points after normalization: listed control characters and U+0000 removed,
  // other white space turned into blanks, NFKC, lower-casing when set, a U+2581 in front unless
  // one is there, and every white-space code point turned into U+2581. An invalid UTF-8 byte
  // reads as U+FFFD.
  std::u32string Normalize(std::string_view text) const;

  // The best-scoring segmentation of the normalized text; runs of characters that no piece
  // covers are joined into one token with the unknown id.
  std::vector<Token> Tokenize(std::string_view text) const;

  std::int32_t Unknown() const { return unknown_; }
  const std::unordered_map<std::string, std::int32_t>& ControlWords() const { return control_words_; }

 private:
  struct Node {
    float score = 0;
    std::int32_t index = 0;
    bool end = false;
  };
  // The child of `node` along code point `c`, or -1.
  std::int32_t Child(std::int32_t node, char32_t c) const;
  std::int32_t AddChild(std::int32_t node, char32_t c);
  void Grow();
  static std::uint64_t EdgeKey(std::int32_t node, char32_t c) {
    return (static_cast<std::uint64_t>(node) << 21 | c) + 1;
  }
  static std::size_t Slot(std::uint64_t key, std::size_t mask) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }

  bool lowercase_;
  std::int32_t unknown_ = 0;
  std::unordered_map<std::string, std::int32_t> control_words_;
  std::vector<Node> nodes_;  // nodes_[0] is the root
  // Edges (parent, code point) -> child: open addressing, keys 0 when free; key and child side by
  // side so that a lookup touches one cache line.
  struct Edge {
    std::uint64_t key;
    std::int64_t child;
  };
  std::vector<Edge> edges_;
  std::size_t edge_count_ = 0;
  // The children of the root for code points below kRootDirect, without hashing.
  static constexpr char32_t kRootDirect = 0x3000;
  std::vector<std::int32_t> root_children_;
};

// Reads a model file; each piece's id is its position in the file. Errors: "unable to read file
// : <path>, err <cause>" and "unable to read model file : <path>, err <cause>".
common::Result<Sentencepiece> NewSentencepieceFromFile(const std::string& path, bool lowercase);

// Reads a "spiece.model" file and builds its term table: pieces 0 and 1 keep their positions as
// ids; before piece 2 come "<mask_1>", "<mask_2>" and "<unk_2>" to "<unk_102>" (ids 2 to 104, also
// control words); piece i from 2 on has id i + 103.
common::Result<std::pair<Sentencepiece, wendrill::vocabulary::Vocabulary>>
NewSentencepieceAndVocabFromFile(const std::string& path, bool lowercase);

// The two readers over the file's content (`path` names it in messages).
common::Result<Sentencepiece> NewSentencepieceFromBytes(std::string_view data,
                                                        const std::string& path, bool lowercase);
common::Result<std::pair<Sentencepiece, wendrill::vocabulary::Vocabulary>>
NewSentencepieceAndVocabFromBytes(std::string_view data, const std::string& path, bool lowercase);

}  // namespace draventa::tokenizers::sentencepiece::internal
