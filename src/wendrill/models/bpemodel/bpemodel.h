// Byte-pair encoding: the merge list read from "merges.txt" and the model that applies it to one
// piece of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Pairs of term ids (left, right) and their merges. Read-only once filled.
class MergeMap {
 public:
  const MergeValue* Get(std::int64_t left, std::int64_t right) const {
    auto it = map_.find(Key(left, right));
    return it == map_.end() ? nullptr : &it->second;
  }
  // Stores (replaces) the value of a pair.
  void Set(std::int64_t left, std::int64_t right, MergeValue value) {
    map_.insert_or_assign(Key(left, right), value);
  }
  std::size_t Size() const { return map_.size(); }
  void Reserve(std::size_t n) { map_.reserve(n); }

 private:
  // Ids lie in 0 to vocabulary::kMaxID, so two fit one key.
  static std::uint64_t Key(std::int64_t left, std::int64_t right) {
    return (static_cast<std::uint64_t>(left) << 32) ^ static_cast<std::uint64_t>(right);
  }
  std::unordered_map<std::uint64_t, MergeValue> map_;
};

// Reads "merges.txt" over `vocab`: UTF-8 lines (line feed, optional carriage return before it, at
// most 64 KiB a line); a line beginning with "#version" is skipped; every other line holds a left
// and a right term separated by one blank, and both and their concatenation must be terms. Errors
// name the line (counted from 1, skipped lines included): "line %d: malformed merges", "line %d:
// left merge token is out of vocabulary", "line %d: right merge token is out of vocabulary",
// "line %d: merged token is out of vocabulary", "line %d: line too long", or the file error.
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

  // The tokens of one piece of text, with byte offsets into `text`. Fails with "ID %d not found
  // in vocabulary" when a merged id has no term.
  common::Result<std::vector<Token>> Tokenize(std::string_view text) const;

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
