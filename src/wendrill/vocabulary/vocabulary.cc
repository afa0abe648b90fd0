/*
 * Builds a Vocabulary from a JSON object that maps terms to integer ids. The SAX Reader streams
 * the object into an ordered list of (term, id) pairs and stops at the first value that is not an
 * in-range integer. FromJSON resolves repeated keys and sizes the id index, and Put inserts each
 * term. Ids are indexed densely in a vector while they stay near the number of terms, and in a
 * hash map once one lies far beyond it.
 */
#include "wendrill/vocabulary/vocabulary.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/io.h"
#include "common/strings.h"

namespace wendrill::vocabulary {
namespace {

// Reads "vocab.json" as a flat object of integer ids, keeping the file order.
class Reader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The pairs are kept in file order with repeats included; FromJSON resolves the repeats.
  std::vector<std::pair<std::string, std::int64_t>> entries;
  std::optional<common::Error> error;

  bool null() override { return NotAnID("null"); }
  bool boolean(bool) override { return NotAnID("a boolean"); }
  // A signed value is an id only when it is non-negative.
  bool number_integer(number_integer_t v) override { return Value(v, v < 0); }
  bool number_unsigned(number_unsigned_t v) override {
    // Values above kMaxID are clamped to kMaxID + 1, so the cast cannot overflow and Value still
    // reports them out of range.
    return Value(v > static_cast<number_unsigned_t>(kMaxID) ? kMaxID + 1 : static_cast<std::int64_t>(v), false);
  }
  bool number_float(number_float_t, const string_t&) override { return NotAnID("not an integer"); }
  bool string(string_t&) override { return NotAnID("a string"); }
  bool binary(binary_t&) override { return NotAnID("binary"); }
  bool start_object(std::size_t) override {
    // Only the outermost object is accepted; an object given as a value is rejected as a non-id.
    if (depth_ != 0) return NotAnID("an object");
    ++depth_;
    seen_object_ = true;
    return true;
  }
  bool key(string_t& k) override {
    // The key is held until the value that follows it uses it.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return NotAnID("an array"); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // An error is set only when none is recorded yet.
    if (!error) error = common::Error(std::string("invalid JSON: ") + e.what());
    return false;
  }

 private:
  bool NotAnID(const char* what) {
    // Depth 0 means the value is the whole document, so the document is not an object; inside the
    // object, the value belongs to key_.
    if (depth_ == 0) {
      error = common::Error(std::string("vocabulary JSON is not an object: found ") + what);
    } else {
      error = common::Error("id of term " + common::Quote(key_) + " is " + what);
    }
    return false;
  }
  bool Value(std::int64_t v, bool negative) {
    if (depth_ == 0) return NotAnID("a number");
    if (negative || v > kMaxID) {
      error = common::Error("id of term " + common::Quote(key_) + " is out of range 0 to " +
                            std::to_string(kMaxID));
      return false;
    }
    // key_ is moved out, so each value consumes the key read just before it.
    entries.emplace_back(std::move(key_), v);
    return true;
  }

  int depth_ = 0;
  bool seen_object_ = false;
  std::string key_;
};

}  // namespace

void Vocabulary::IndexID(std::int64_t id, std::string_view term) {
  // Dense storage grows only while id stays under twice the term count plus 1024. E.g. with 10
  // terms, id 500 fits (limit 1044) and a 300-slot table grows to max(501, 450) = 501, but id 5000
  // moves every filled slot into id_to_term_ for good.
  if (dense_ && static_cast<std::uint64_t>(id) >= by_id_.size()) {
    const auto limit = 2 * static_cast<std::uint64_t>(term_to_id_.size()) + 1024;
    if (static_cast<std::uint64_t>(id) < limit) {
      by_id_.resize(std::max<std::size_t>(static_cast<std::size_t>(id) + 1, by_id_.size() * 3 / 2));
    } else {
      dense_ = false;
      for (std::size_t i = 0; i < by_id_.size(); ++i) {
        if (by_id_[i].data() != nullptr) id_to_term_.emplace(static_cast<std::int64_t>(i), by_id_[i]);
      }
      by_id_ = {};
    }
  }
  if (dense_) {
    // An empty view marks a free slot; an id already filled keeps its first term, as try_emplace
    // does in sparse mode.
    if (by_id_[static_cast<std::size_t>(id)].data() == nullptr) by_id_[static_cast<std::size_t>(id)] = term;
  } else {
    id_to_term_.try_emplace(id, term);
  }
}

void Vocabulary::Put(std::string term, std::int64_t id) {
  auto [it, inserted] = term_to_id_.try_emplace(std::move(term), id);
  // A term already present keeps its first id and is not indexed again.
  if (!inserted) return;
  IndexID(id, it->first);
}

void Vocabulary::AddTerm(std::string_view term) {
  if (term_to_id_.find(term) != term_to_id_.end()) return;
  // The new id is the number of terms before it, e.g. 3 for a fourth term.
  Put(std::string(term), static_cast<std::int64_t>(term_to_id_.size()));
}

common::Result<Vocabulary> Vocabulary::FromJSON(std::string_view json) {
  Reader reader;
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  // A Reader error is more specific than the parser's bare failure, so it is returned first.
  if (reader.error) return *reader.error;
  if (!ok) return common::Error("invalid JSON");
  // A repeated key keeps its last value: find each key's last entry, then add the entries in file
  // order so that an id shared by several terms reads back as its first term.
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(reader.entries.size());
  // Each term maps to the index of its last entry; the keys are views into the entries' strings.
  for (std::size_t i = 0; i < reader.entries.size(); ++i) last[reader.entries[i].first] = i;
  Vocabulary v;
  v.term_to_id_.reserve(last.size());
  std::int64_t max_id = -1;
  for (const auto& entry : reader.entries) max_id = std::max(max_id, entry.second);
  // The same density rule as IndexID is applied up front so the table is sized once; e.g. max id
  // 99 over 50 terms is dense (100 <= 1124). An empty object gives max_id -1 and an empty table.
  if (static_cast<std::uint64_t>(max_id + 1) <= 2 * static_cast<std::uint64_t>(last.size()) + 1024) {
    v.by_id_.resize(static_cast<std::size_t>(max_id + 1));
  } else {
    v.dense_ = false;
    v.id_to_term_.reserve(last.size());
  }
  // Without repeated keys, the entries go in directly.
  if (last.size() == reader.entries.size()) {
    for (auto& [term, id] : reader.entries) v.Put(std::move(term), id);
    return v;
  }
  std::vector<std::int64_t> ids(reader.entries.size());
  for (std::size_t i = 0; i < reader.entries.size(); ++i) {
    // Every entry takes its term's last id, and Put then keeps the first occurrence, so a term is
    // added at its first position with its last id; e.g. a:1, b:2, a:3 gives a=3, b=2.
    ids[i] = reader.entries[last.at(reader.entries[i].first)].second;
  }
  // The views in last point into the entries' strings, so they are dropped before those strings
  // are moved out.
  last.clear();
  for (std::size_t i = 0; i < reader.entries.size(); ++i) {
    v.Put(std::move(reader.entries[i].first), ids[i]);
  }
  return v;
}

common::Result<Vocabulary> Vocabulary::FromJSONFile(const std::string& path) {
  ASSIGN_OR_RETURN(const std::string content, common::ReadFileContent(path));
  return FromJSON(content);
}

}  // namespace wendrill::vocabulary
