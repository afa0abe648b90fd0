// The term table of the byte-pair and sentence-piece tokenizers: terms and integer ids, looked up
// in both directions. Ids need not be dense.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace wendrill::vocabulary {

// Highest id that "vocab.json" may give a term.
inline constexpr std::int64_t kMaxID = 0x7FFFFFFF;

// Filled once, then only read: reading from several threads at once is safe. Movable, not
// copyable (share it through a pointer).
class Vocabulary {
 public:
  Vocabulary() = default;
  Vocabulary(const Vocabulary&) = delete;
  Vocabulary& operator=(const Vocabulary&) = delete;
  Vocabulary(Vocabulary&&) noexcept = default;
  Vocabulary& operator=(Vocabulary&&) noexcept = default;

  // Reads "vocab.json": one JSON object whose keys are the terms and whose values their ids,
  // integers from 0 to kMaxID. A read error, a JSON syntax error, any other shape or an id out
  // of range is returned as an error.
  //
  // Repeated key: the later value wins (as for any JSON object read into a map). Several terms
  // with one id: every term keeps that id for GetID, and GetString gives the term that comes
  // first in the file.
  static common::Result<Vocabulary> FromJSONFile(const std::string& path);
  // The same over the file's content.
  static common::Result<Vocabulary> FromJSON(std::string_view json);

  // The term's id and true, or 0 and false.
  std::pair<std::int64_t, bool> GetID(std::string_view term) const {
    auto it = term_to_id_.find(term);
    if (it == term_to_id_.end()) return {0, false};
    return {it->second, true};
  }
  // The id's term and true, or the empty text and false.
  std::pair<std::string_view, bool> GetString(std::int64_t id) const {
    if (dense_) {
      if (id < 0 || static_cast<std::uint64_t>(id) >= by_id_.size()) return {{}, false};
      std::string_view term = by_id_[static_cast<std::size_t>(id)];
      return {term, term.data() != nullptr};
    }
    auto it = id_to_term_.find(id);
    if (it == id_to_term_.end()) return {{}, false};
    return {it->second, true};
  }
  // The number of terms.
  std::size_t Size() const { return term_to_id_.size(); }
  // Adds a new term under the id Size() had before (in both directions, unless another term
  // holds that id for GetString already); a present term is left alone.
  void AddTerm(std::string_view term);

 private:
  struct TermHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Records `term` under `id`; GetString keeps an id's first term.
  void Put(std::string term, std::int64_t id);
  // Records that `id` reads back as `term` unless it has a term already.
  void IndexID(std::int64_t id, std::string_view term);

  std::unordered_map<std::string, std::int64_t, TermHash, std::equal_to<>> term_to_id_;
  // Id to term, as views of term_to_id_'s keys (its nodes never move): a list indexed by id
  // while the ids are dense (no id above twice the number of terms plus 1024; a missing id holds a
  // null view), else a map.
  bool dense_ = true;
  std::vector<std::string_view> by_id_;
  std::unordered_map<std::int64_t, std::string_view> id_to_term_;
};

}  // namespace wendrill::vocabulary
