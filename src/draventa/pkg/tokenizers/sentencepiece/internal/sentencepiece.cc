/*
 * Reads the pieces of a serialized SentencePiece model with a minimal protocol-buffers reader,
 * builds a Sentencepiece from them, and normalizes and segments text with it. DecodeModelPieces
 * walks the top-level message with WireReader and decodes each piece submessage with DecodePiece.
 * The constructors then pass every piece to AddPiece, which fills the trie, sets the unknown id or
 * records a control word. The trie keeps its nodes in nodes_ and its edges in one of two places:
 * root edges for small code points go in root_children_, and all others go in the open-addressed
 * edges_ table, which Grow doubles. Tokenize calls Normalize and then runs a best-score search
 * over the trie, so every piece is inserted before any text is tokenized.
 */
#include "draventa/pkg/tokenizers/sentencepiece/internal/sentencepiece.h"

#include <utf8proc.h>

#include <cstring>
#include <limits>

#include "common/io.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace draventa::tokenizers::sentencepiece::internal {
namespace {

// ---- Protocol Buffers wire format: just enough to read the pieces. ----

class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }

  // Decodes a base-128 varint, lowest 7-bit group first. The tenth byte may only hold bit 63, so
  // at shift 63 any byte above 1 would overflow. Example: bytes 0x96 0x01 give 0x16 | 1 << 7 =
  // 150.
  common::Result<std::uint64_t> Varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return common::Error("truncated varint");
      const auto b = static_cast<unsigned char>(data_[pos_++]);
      if (shift == 63 && b > 1) return common::Error("varint overflows 64 bits");
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return common::Error("varint overflows 64 bits");
  }
  common::Result<std::string_view> Bytes(std::size_t n) {
    // Comparing against the bytes left, rather than computing pos_ + n, keeps a huge n from
    // wrapping around. pos_ never passes the end, so the subtraction cannot underflow.
    if (n > data_.size() - pos_) return common::Error("truncated field");
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  common::Result<std::string_view> LengthDelimited() {
    ASSIGN_OR_RETURN(std::uint64_t n, Varint());
    // The check runs on the 64-bit length before it is narrowed to size_t, so a length that does
    // not fit cannot wrap into a small one.
    if (n > data_.size() - pos_) return common::Error("truncated length-delimited field");
    return Bytes(static_cast<std::size_t>(n));
  }
  // Reads a field key: field number and wire type.
  common::Result<std::pair<std::uint64_t, int>> Key() {
    ASSIGN_OR_RETURN(std::uint64_t key, Varint());
    // The low three bits of a key are the wire type and the rest is the field number. For example,
    // key 0x0A is field 1 with wire type 2. Field 0 and numbers above 2^29 − 1, the format's
    // largest, are refused.
    const std::uint64_t field = key >> 3;
    const int wire = static_cast<int>(key & 7);
    if (field == 0 || field > 0x1FFFFFFF) return common::Error("invalid field number");
    return std::pair{field, wire};
  }
  // Skips a field's value by its wire type: varint, 8-byte fixed, length-delimited or 4-byte
  // fixed. Group wire types 3 and 4, and any other type, fail.
  common::Status Skip(int wire) {
    switch (wire) {
      case 0:
        return Varint().status();
      case 1:
        return Bytes(8).status();
      case 2:
        return LengthDelimited().status();
      case 5:
        return Bytes(4).status();
      default:
        return common::Error("unsupported wire type " + std::to_string(wire));
    }
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Walks the string rune by rune and fails at the first sequence DecodeRune marks invalid. An empty
// string passes.
bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto r = common::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

// Decodes one piece submessage: field 1 is the text, field 2 is the score as a 4-byte float and
// field 3 is the type. Any other field is skipped, a field that appears twice keeps its last
// value, and missing fields keep ModelPiece's defaults.
common::Result<ModelPiece> DecodePiece(std::string_view data) {
  ModelPiece p;
  WireReader r(data);
  while (!r.done()) {
    ASSIGN_OR_RETURN(auto key, r.Key());
    auto [field, wire] = key;
    if (field == 1 && wire == 2) {
      ASSIGN_OR_RETURN(std::string_view s, r.LengthDelimited());
      p.piece.assign(s);
    } else if (field == 2 && wire == 5) {
      ASSIGN_OR_RETURN(std::string_view s, r.Bytes(4));
      std::uint32_t bits = 0;
      // The float's bytes are little-endian. Building the integer from the last byte down gives
      // the same bits on any host byte order before they are copied into the float.
      for (int k = 3; k >= 0; --k) bits = bits << 8 | static_cast<unsigned char>(s[k]);
      std::memcpy(&p.score, &bits, sizeof bits);
    } else if (field == 3 && wire == 0) {
      ASSIGN_OR_RETURN(std::uint64_t v, r.Varint());
      // A value outside the enumeration is kept aside by the format, leaving the type as it was.
      if (v >= kNormal && v <= kByte) p.type = static_cast<int>(v);
    } else {
      RETURN_IF_ERROR(r.Skip(wire));
    }
  }
  return p;
}

common::Error ReadFileError(const std::string& path, const common::Error& cause) {
  return common::Error("unable to read file : " + path + ", err " + cause.message());
}
common::Error ModelError(const std::string& path, const common::Error& cause) {
  return common::Error("unable to read model file : " + path + ", err " + cause.message());
}

// The 66 code points (as ranges) that normalization removes besides C0 and C1
// controls, private use, surrogates and the planes' private use areas.
constexpr char32_t kRemovedRanges[][2] = {
    {0x007F, 0x007F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
};

// Score of a position that no segmentation has reached yet in Tokenize.
constexpr float kLowest = std::numeric_limits<float>::lowest();

// Gives the tokenizer piece `p` of the model under `id`: normal and user-defined pieces are
// matched in text, the unknown piece's id stands for text that no piece matches, and control
// pieces are control words; pieces of other types are left out.
void AddPiece(Sentencepiece& sp, const ModelPiece& p, std::int32_t id) {
  switch (p.type) {
    case kNormal:
    case kUserDefined:
      sp.Insert(p.piece, p.score, id);
      break;
    case kUnknown:
      sp.SetUnknown(id);
      break;
    case kControl:
      sp.AddControlWord(p.piece, id);
      break;
    default:
      break;
  }
}

}  // namespace

// Only field 1 of the top-level message is read, one piece per occurrence, in file order. An error
// names the piece by how many pieces were decoded before it.
common::Result<std::vector<ModelPiece>> DecodeModelPieces(std::string_view data) {
  std::vector<ModelPiece> pieces;
  WireReader r(data);
  while (!r.done()) {
    ASSIGN_OR_RETURN(auto key, r.Key());
    auto [field, wire] = key;
    if (field == 1 && wire == 2) {
      ASSIGN_OR_RETURN(std::string_view message, r.LengthDelimited());
      auto piece = DecodePiece(message);
      if (!piece.ok()) {
        return common::Error::Wrap("piece " + std::to_string(pieces.size()), piece.error());
      }
      if (!ValidUTF8(piece->piece)) {
        return common::Error("piece " + std::to_string(pieces.size()) + " is not valid UTF-8");
      }
      pieces.push_back(*std::move(piece));
    } else {
      RETURN_IF_ERROR(r.Skip(wire));
    }
  }
  if (pieces.empty()) return common::Error("model has no pieces");
  // The cap keeps every id the readers below derive from a position, up to i + 103, within
  // std::int32_t.
  if (pieces.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 200)) {
    return common::Error("model has too many pieces");
  }
  return pieces;
}

bool IsRemovedControl(char32_t c) {
  // Below 32, only tab, line feed and carriage return survive. The 0x7F test comes after the C1
  // range, so 0x7F itself falls through to the table while the rest of ASCII returns before the
  // table scan.
  if (c < 32) return c != 9 && c != 10 && c != 13;
  if (c >= 128 && c <= 159) return true;
  if (c < 0x7F) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xD800 && c <= 0xDFFF) ||
      (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xF0000 && c <= 0xFFFFD) ||
      (c >= 0x100000 && c <= 0x10FFFD)) {
    return true;
  }
  for (const auto& range : kRemovedRanges) {
    if (c >= range[0] && c <= range[1]) return true;
  }
  return false;
}

bool IsWhiteSpace(char32_t c) {
  // Space and the controls 9 to 13 are white space, and everything else below 0x85 returns early.
  if (c <= 0x20) return c == 0x20 || (c >= 9 && c <= 13);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The edge table starts at 1024 slots and only doubles, so its size stays a power of two; the
// masks in Child, AddChild and Grow rely on this. Root slots start at -1, meaning no child.
Sentencepiece::Sentencepiece(bool lowercase)
    : lowercase_(lowercase), nodes_(1), root_children_(kRootDirect, -1) {
  edges_.assign(1024, Edge{0, -1});
}

std::int32_t Sentencepiece::Child(std::int32_t node, char32_t c) const {
  // Root edges for small code points are found by direct index, without hashing.
  if (node == 0 && c < kRootDirect) return root_children_[c];
  const std::uint64_t key = EdgeKey(node, c);
  const std::size_t mask = edges_.size() - 1;
  // Linear probing from the hashed slot. EdgeKey adds 1, so a real key is never 0, and a 0 key
  // ends the probe as a miss. Grow keeps the table at most half full, so the probe always reaches
  // a free slot.
  for (std::size_t i = Slot(key, mask);; i = (i + 1) & mask) {
    const Edge& e = edges_[i];
    if (e.key == key) return static_cast<std::int32_t>(e.child);
    if (e.key == 0) return -1;
  }
}

void Sentencepiece::Grow() {
  // Reinserts every used slot into a table twice as large. Each slot is recomputed because the
  // mask changes.
  std::vector<Edge> grown(edges_.size() * 2, Edge{0, -1});
  const std::size_t mask = grown.size() - 1;
  for (const Edge& e : edges_) {
    if (e.key == 0) continue;
    std::size_t i = Slot(e.key, mask);
    while (grown[i].key != 0) i = (i + 1) & mask;
    grown[i] = e;
  }
  edges_ = std::move(grown);
}

std::int32_t Sentencepiece::AddChild(std::int32_t node, char32_t c) {
  // The new node's index is its position in nodes_, and the node is appended before its edge is
  // stored.
  const auto child = static_cast<std::int32_t>(nodes_.size());
  nodes_.emplace_back();
  if (node == 0 && c < kRootDirect) {
    root_children_[c] = child;
    return child;
  }
  // Grows before the table would become more than half full. With 1024 slots, the 512th hashed
  // edge still fits, and the 513th doubles the table first.
  if ((edge_count_ + 1) * 2 > edges_.size()) Grow();
  const std::uint64_t key = EdgeKey(node, c);
  const std::size_t mask = edges_.size() - 1;
  std::size_t i = Slot(key, mask);
  while (edges_[i].key != 0) i = (i + 1) & mask;
  edges_[i] = Edge{key, child};
  ++edge_count_;
  return child;
}

void Sentencepiece::Insert(std::string_view piece, float score, std::int32_t id) {
  // An empty piece would mark the root itself as a piece end, so it is skipped.
  if (piece.empty()) return;
  std::int32_t node = 0;
  // Walks or creates one trie node per code point. Pieces from DecodeModelPieces have already
  // passed the UTF-8 check.
  for (std::size_t i = 0; i < piece.size();) {
    auto r = common::DecodeRune(piece, i);
    i += r.width;
    std::int32_t next = Child(node, r.rune);
    if (next < 0) next = AddChild(node, r.rune);
    node = next;
  }
  // Only the last node is marked as an end, so the nodes along the way stay plain prefixes unless
  // another piece ends there.
  nodes_[node].end = true;
  nodes_[node].score = score;
  nodes_[node].index = id;
}

std::u32string Sentencepiece::Normalize(std::string_view text) const {
  // Remove control characters and turn white space into blanks.
  std::string mapped;
  mapped.reserve(text.size());
  bool ascii = true;
  for (std::size_t i = 0; i < text.size();) {
    auto r = common::DecodeRune(text, i);
    // U+0000 and the removed controls are dropped, any white space becomes an ASCII blank, and an
    // invalid byte becomes U+FFFD's three bytes, which keeps `mapped` valid UTF-8. `ascii` stays
    // true only while every kept character is one byte, blanks included.
    if (r.rune == 0 || IsRemovedControl(r.rune)) {
      // removed
    } else if (IsWhiteSpace(r.rune)) {
      mapped.push_back(' ');
    } else if (r.valid) {
      mapped.append(text.substr(i, r.width));
      ascii = ascii && r.width == 1;
    } else {
      mapped.append("\xEF\xBF\xBD");
      ascii = false;
    }
    i += r.width;
  }

  std::u32string cps;
  cps.reserve(mapped.size() + 1);
  // The marker goes first, and the reserve leaves one extra slot for it.
  cps.push_back(kMarker);
  if (ascii) {
    // ASCII text is already in NFKC form, so each byte is taken as its code point without calling
    // utf8proc.
    for (char ch : mapped) cps.push_back(static_cast<unsigned char>(ch));
  } else {
    const auto options =
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
    std::vector<utf8proc_int32_t> buffer(mapped.size() + 16);
    utf8proc_ssize_t n = 0;
    // utf8proc_decompose returns the length it needs. When that exceeds the buffer, the buffer is
    // resized to it and decomposition runs again. A negative result is an error and ends the loop.
    for (;;) {
      n = utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(mapped.data()),
                             static_cast<utf8proc_ssize_t>(mapped.size()), buffer.data(),
                             static_cast<utf8proc_ssize_t>(buffer.size()), options);
      if (n < 0 || static_cast<std::size_t>(n) <= buffer.size()) break;
      buffer.resize(static_cast<std::size_t>(n));
    }
    // Composes the decomposed code points in place, giving NFKC; n becomes the composed length.
    if (n > 0) n = utf8proc_normalize_utf32(buffer.data(), n, options);
    // `mapped` is valid UTF-8, so decomposition cannot fail; keep the text unchanged if it did.
    if (n < 0) {
      for (std::size_t i = 0; i < mapped.size();) {
        auto r = common::DecodeRune(mapped, i);
        cps.push_back(r.rune);
        i += r.width;
      }
    } else {
      for (utf8proc_ssize_t k = 0; k < n; ++k) cps.push_back(static_cast<char32_t>(buffer[k]));
    }
  }
  // The marker goes in front unless the text begins with one already.
  if (cps.size() > 1 && cps[1] == kMarker) cps.erase(cps.begin());
  // Lower-casing runs first, so white space is tested on the lower-cased code point.
  for (char32_t& c : cps) {
    if (lowercase_) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    if (IsWhiteSpace(c)) c = kMarker;
  }
  return cps;
}

std::vector<Token> Sentencepiece::Tokenize(std::string_view text) const {
  std::u32string cps = Normalize(text);
  const std::size_t n = cps.size();
  struct Record {
    float score;
    std::int32_t index;
    std::int32_t start;
  };
  // best[k] is the highest score of any segmentation of the first k code points. records[k] is the
  // last piece of that segmentation: its id and where it starts.
  std::vector<float> best(n + 1, kLowest);
  std::vector<Record> records(n + 1, Record{0, unknown_, -1});
  best[0] = 0;
  // Starts are taken in order, so by start j every piece ending at j has been tried and best[j] is
  // final. A piece must beat the current score strictly, so on a tie the earlier start wins.
  for (std::size_t j = 0; j < n; ++j) {
    std::int32_t node = 0;
    for (std::size_t k = j; k < n; ++k) {
      // Follows the trie along the code points from j. Each node marked as an end is a piece
      // covering cps[j..k].
      node = Child(node, cps[k]);
      if (node < 0) break;
      const Node& nd = nodes_[node];
      if (!nd.end) continue;
      const float s = best[j] + nd.score;
      if (s > best[k + 1]) {
        best[k + 1] = s;
        records[k + 1] = {s, nd.index, static_cast<std::int32_t>(j)};
      }
    }
    // When no piece ends at j + 1, that one code point becomes an unknown span starting at j, and
    // the score at j + 1 is set to 0. Every position past 0 thus gets a record with a start, so
    // backtracking always reaches 0.
    if (best[j + 1] == kLowest) {
      records[j + 1] = {kLowest, unknown_, static_cast<std::int32_t>(j)};
      best[j + 1] = 0;
    }
  }
  // Backtrack, then join runs of unknown pieces.
  struct Span {
    std::int32_t id, start, end;
  };
  std::vector<Span> spans;
  // Follows each record's start back from the end, collecting spans from last to first. records[0]
  // is never read.
  for (std::int64_t end = static_cast<std::int64_t>(n); end > 0;) {
    const Record& r = records[end];
    spans.push_back({r.index, r.start, static_cast<std::int32_t>(end)});
    end = r.start;
  }
  std::vector<Token> tokens;
  tokens.reserve(spans.size());
  std::int32_t last_unknown_end = -1;
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    // An unknown span right after another unknown span is appended to the previous token's text
    // instead of starting a new token. Example: two uncovered code points x and y give one token
    // "xy" with the unknown id.
    if (it->id == unknown_ && last_unknown_end == it->start && !tokens.empty()) {
      for (std::int32_t k = it->start; k < it->end; ++k) {
        common::AppendUTF8(cps[k], tokens.back().Text);
      }
    } else {
      Token t{it->id, {}};
      for (std::int32_t k = it->start; k < it->end; ++k) common::AppendUTF8(cps[k], t.Text);
      tokens.push_back(std::move(t));
    }
    // last_unknown_end is set only after an unknown span, so a known piece in between ends a run.
    last_unknown_end = it->id == unknown_ ? it->end : -1;
  }
  return tokens;
}

common::Result<Sentencepiece> NewSentencepieceFromBytes(std::string_view data,
                                                        const std::string& path, bool lowercase) {
  auto pieces = DecodeModelPieces(data);
  if (!pieces.ok()) return ModelError(path, pieces.error());
  Sentencepiece sp(lowercase);
  // Pieces are added in file order. A later piece with the same text replaces the earlier one's
  // score and id in the trie, and the last unknown piece sets the unknown id.
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    const ModelPiece& p = (*pieces)[i];
    const auto id = static_cast<std::int32_t>(i);
    AddPiece(sp, p, id);
  }
  return sp;
}

common::Result<std::pair<Sentencepiece, wendrill::vocabulary::Vocabulary>>
NewSentencepieceAndVocabFromBytes(std::string_view data, const std::string& path, bool lowercase) {
  auto pieces = DecodeModelPieces(data);
  if (!pieces.ok()) return ModelError(path, pieces.error());
  Sentencepiece sp(lowercase);
  wendrill::vocabulary::Vocabulary vocab;
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    // Before piece 2 is added, 103 extra control words take ids 2 to 104: "<mask_1>" is 2,
    // "<mask_2>" is 3, "<unk_2>" is 4 and "<unk_102>" is 104.
    if (i == 2) {
      std::int32_t id = 2;
      for (std::string name : {std::string("<mask_1>"), std::string("<mask_2>")}) {
        vocab.AddTerm(name);
        sp.AddControlWord(std::move(name), id++);
      }
      for (int u = 2; u <= 102; ++u) {
        std::string name = "<unk_" + std::to_string(u) + ">";
        vocab.AddTerm(name);
        sp.AddControlWord(std::move(name), id++);
      }
    }
    const ModelPiece& p = (*pieces)[i];
    // Pieces 0 and 1 keep their positions. From piece 2 on, the id is shifted by the 103 extra
    // words, so piece 2 gets 105. Terms go into vocab in the same order as these ids.
    const auto id = static_cast<std::int32_t>(i < 2 ? i : i + 103);
    vocab.AddTerm(p.piece);
    AddPiece(sp, p, id);
  }
  return std::pair{std::move(sp), std::move(vocab)};
}

common::Result<Sentencepiece> NewSentencepieceFromFile(const std::string& path, bool lowercase) {
  // The whole file is read before decoding, and a read failure gets a different message from a
  // decoding failure.
  auto data = common::ReadFileContent(path);
  if (!data.ok()) return ReadFileError(path, data.error());
  return NewSentencepieceFromBytes(*data, path, lowercase);
}

common::Result<std::pair<Sentencepiece, wendrill::vocabulary::Vocabulary>>
NewSentencepieceAndVocabFromFile(const std::string& path, bool lowercase) {
  auto data = common::ReadFileContent(path);
  if (!data.ok()) return ReadFileError(path, data.error());
  return NewSentencepieceAndVocabFromBytes(*data, path, lowercase);
}

}  // namespace draventa::tokenizers::sentencepiece::internal
