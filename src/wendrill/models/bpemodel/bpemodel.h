// Byte-pair encoding: the merge list read from "merges.txt" and the model that applies it to one
// piece of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "wendrill/models/models.h"
#include "wendrill/vocabulary/vocabulary.h"

namespace wendrill::models::bpemodel {

// What a pair of neighbouring symbols becomes: the merge's rank (lower merges first) and the id
// of the merged term.
struct MergeValue {
  std::int64_t Rank = 0;
  std::int64_t ID = 0;

  friend bool operator==(const MergeValue&, const MergeValue&) = default;
};

// Pairs of term ids (left, right) and their merges. Read-only once filled; lookups from several
// threads at once are safe. An open-addressing table: a lookup is one multiplication and, mostly,
// one probe in a flat array.
class MergeMap {
 public:
  MergeMap() { Rehash(16); }

  // The pair's merge, if any.
  std::optional<MergeValue> Get(std::int64_t left, std::int64_t right) const {
    const std::uint64_t key = Key(left, right);
    for (std::size_t i = Slot(key);; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (e.key == key) return MergeValue{e.rank, e.id};
      if (e.key == kFree) return std::nullopt;
    }
  }
  // Stores (replaces) the value of a pair. Ids lie in 0 to vocabulary::kMaxID, and so do ranks
  // (there cannot be more merges than pairs of ids).
  void Set(std::int64_t left, std::int64_t right, MergeValue value);
  std::size_t Size() const { return size_; }
  // Room for `n` pairs without rehashing.
  void Reserve(std::size_t n);

 private:
  // 16 bytes, so that four share a cache line.
  struct Entry {
    std::uint64_t key;
    std::int32_t rank;
    std::int32_t id;
  };
  // No pair of valid ids has this key (the left id would be 2^32 - 1).
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};
  static std::uint64_t Key(std::int64_t left, std::int64_t right) {
    return (static_cast<std::uint64_t>(left) << 32) | static_cast<std::uint32_t>(right);
  }
  std::size_t Slot(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Rehash(std::size_t slots);

  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
};

// Reads "merges.txt" over `vocab`: UTF-8 lines (line feed, optional carriage return before it, at
// most 64 KiB a line); a line beginning with "#version" is skipped; every other line holds a left
// and a right term separated by one blank, and both and their concatenation must be terms. Errors
// name the line (counted from 1, skipped lines included): "line <n>: malformed merges", "line <n>:
// left merge token is out of vocabulary", "line <n>: right merge token is out of vocabulary",
// "line <n>: merged token is out of vocabulary", "line <n>: line too long", or the file error.
// A pair listed twice keeps the later line's value; ranks count the merges accepted before.
common::Result<MergeMap> MergeMapFromFile(const std::string& path,
                                          const vocabulary::Vocabulary& vocab);
// The same over the file's content.
common::Result<MergeMap> MergeMapFromString(std::string_view content,
                                            const vocabulary::Vocabulary& vocab);

// The byte-pair model: every applicable merge is made, lowest rank first (leftmost first among
// equal ranks); characters that are not terms are left out; nothing is cached. Holds no mutable
// state, so one model may serve several threads at once.
class BPEModel {
 public:
  BPEModel(std::shared_ptr<const vocabulary::Vocabulary> vocab,
           std::shared_ptr<const MergeMap> merges);

  // Working space of Tokenize, reusable for the pieces of one caller (never by two threads at once).
  struct Scratch {
    struct Symbol {
      std::int64_t id;
      std::int64_t start;  // byte offsets of the symbol in the piece
      std::int64_t end;    // (equal to start once merged away)
      std::int32_t prev;
      std::int32_t next;
    };
    struct Merge {
      std::int64_t rank;
      std::int64_t id;
      std::int32_t pos;
    };
    std::vector<Symbol> word;
    std::vector<Merge> heap;
  };

  // The tokens of one piece of text, with byte offsets into `text`: a character that is no term
  // is in no token, but the tokens after it keep their places in `text` (and a token merged
  // across it spans it). Fails with "ID <id> not found in vocabulary" when a merged id has no term.
  common::Result<std::vector<Token>> Tokenize(std::string_view text) const;
  common::Result<std::vector<Token>> Tokenize(std::string_view text, Scratch& scratch) const;

  const vocabulary::Vocabulary& Vocab() const { return *vocab_; }

 private:
  std::shared_ptr<const vocabulary::Vocabulary> vocab_;
  std::shared_ptr<const MergeMap> merges_;
  // The id of each code point below kDirect that is a term, else -1: the byte-level alphabet
  // lies there, so the symbols of a rewritten piece need no hashing.
  static constexpr char32_t kDirect = 512;
  std::vector<std::int64_t> direct_ids_;
};

}  // namespace wendrill::models::bpemodel
