/*
 * Loads merge pairs into a flat open-addressing table and applies them to a piece. Tokenize makes
 * each character a symbol in a linked list held in a vector and queues each mergeable neighbour
 * pair in a heap by rank. It then merges the best pair again and again, checking that each popped
 * pair is still current.
 */
#include "wendrill/models/bpemodel/bpemodel.h"

#include <algorithm>
#include <bit>
#include <string>

#include "common/io.h"
#include "common/utf8.h"

namespace wendrill::models::bpemodel {
namespace {

using common::DecodeRune;

constexpr std::size_t kMaxLineBytes = 64 * 1024;

common::Error LineError(std::size_t line, const char* what) {
  return common::Error("line " + std::to_string(line) + ": " + what);
}

using WordSymbol = BPEModel::Scratch::Symbol;
using WordMerge = BPEModel::Scratch::Merge;

// Min-heap order: lower rank first, then leftmost.
struct LaterMerge {
  // The std heap functions keep the greatest element on top, so answering "a comes later" puts the
  // lowest rank, then the lowest position, on top.
  bool operator()(const WordMerge& a, const WordMerge& b) const {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.pos > b.pos;
  }
};

}  // namespace

// Slots must be a power of two: mask_ wraps probes, and Slot keeps the top log2(slots) bits of the
// hashed key, so for 16 slots shift_ is 60.
void MergeMap::Rehash(std::size_t slots) {
  std::vector<Entry> old = std::move(entries_);
  entries_.assign(slots, Entry{kFree, 0, 0});
  mask_ = slots - 1;
  shift_ = 64 - std::countr_zero(slots);
  for (const Entry& e : old) {
    if (e.key == kFree) continue;
    std::size_t i = Slot(e.key);
    while (entries_[i].key != kFree) i = (i + 1) & mask_;
    entries_[i] = e;
  }
}

void MergeMap::Reserve(std::size_t n) {
  std::size_t slots = entries_.size();
  while (slots < 2 * n) slots *= 2;
  if (slots != entries_.size()) Rehash(slots);
}

void MergeMap::Set(std::int64_t left, std::int64_t right, MergeValue value) {
  // Growing before the insert keeps the table at most half full, so a probe in Get always reaches
  // a free slot and ends.
  if (2 * (size_ + 1) > entries_.size()) Rehash(2 * entries_.size());
  const std::uint64_t key = Key(left, right);
  std::size_t i = Slot(key);
  while (entries_[i].key != kFree && entries_[i].key != key) i = (i + 1) & mask_;
  if (entries_[i].key == kFree) ++size_;
  entries_[i] = Entry{key, static_cast<std::int32_t>(value.Rank), static_cast<std::int32_t>(value.ID)};
}

common::Result<MergeMap> MergeMapFromString(std::string_view content,
                                            const vocabulary::Vocabulary& vocab) {
  MergeMap merges;
  merges.Reserve(std::count(content.begin(), content.end(), '\n') + 1);
  std::int64_t rank = 0;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  std::string merged;
  while (pos < content.size()) {
    ++line_no;
    std::size_t lf = content.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? content.size() : lf;
    // The line feed is counted as well, so a line of 65535 bytes passes and one of 65536 fails.
    if (end - pos + 1 > kMaxLineBytes) return LineError(line_no, "line too long");
    std::string_view line = content.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? content.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Skipped lines still count in line_no, so errors name the file's line.
    if (line.starts_with("#version")) continue;
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.find(' ', blank + 1) != std::string_view::npos) {
      return LineError(line_no, "malformed merges");
    }
    std::string_view left = line.substr(0, blank);
    std::string_view right = line.substr(blank + 1);
    auto [left_id, left_ok] = vocab.GetID(left);
    if (!left_ok) return LineError(line_no, "left merge token is out of vocabulary");
    auto [right_id, right_ok] = vocab.GetID(right);
    if (!right_ok) return LineError(line_no, "right merge token is out of vocabulary");
    merged.assign(left);
    merged.append(right);
    auto [merged_id, merged_ok] = vocab.GetID(merged);
    if (!merged_ok) return LineError(line_no, "merged token is out of vocabulary");
    // rank counts only accepted merges, so the first pair has rank 0.
    merges.Set(left_id, right_id, {rank++, merged_id});
  }
  return merges;
}

common::Result<MergeMap> MergeMapFromFile(const std::string& path,
                                          const vocabulary::Vocabulary& vocab) {
  ASSIGN_OR_RETURN(const std::string content, common::ReadFileContent(path));
  return MergeMapFromString(content, vocab);
}

BPEModel::BPEModel(std::shared_ptr<const vocabulary::Vocabulary> vocab,
                   std::shared_ptr<const MergeMap> merges)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), direct_ids_(kDirect, -1) {
  std::string s;
  // Each code point below 512 that is a term is resolved once here, so Tokenize finds byte-level
  // characters by index.
  for (char32_t c = 0; c < kDirect; ++c) {
    s.clear();
    common::AppendUTF8(c, s);
    auto [id, ok] = vocab_->GetID(s);
    if (ok) direct_ids_[c] = id;
  }
}

common::Result<std::vector<Token>> BPEModel::Tokenize(std::string_view text) const {
  Scratch scratch;
  return Tokenize(text, scratch);
}

common::Result<std::vector<Token>> BPEModel::Tokenize(std::string_view text, Scratch& scratch) const {
  std::vector<Token> tokens;
  if (text.empty()) return tokens;
  std::vector<WordSymbol>& word = scratch.word;
  word.clear();
  for (std::size_t i = 0; i < text.size();) {
    auto r = DecodeRune(text, i);
    std::int64_t id = -1;
    if (r.valid && r.rune < kDirect) {
      id = direct_ids_[r.rune];
    } else {
      auto [found, ok] = vocab_->GetID(text.substr(i, r.width));
      if (ok) id = found;
    }
    if (id >= 0) {
      const auto n = static_cast<std::int32_t>(word.size());
      const auto start = static_cast<std::int64_t>(i);
      // Symbols link to their neighbours by index; a skipped character gets no symbol, so the
      // symbols on each side of it link directly and a later merge spans the gap.
      word.push_back({id, start, start + static_cast<std::int64_t>(r.width), n - 1, n + 1});
    }
    i += r.width;
  }
  if (word.empty()) return tokens;
  word.back().next = -1;

  std::vector<WordMerge>& heap = scratch.heap;
  heap.clear();
  for (std::size_t i = 0; i + 1 < word.size(); ++i) {
    if (auto m = merges_->Get(word[i].id, word[i + 1].id)) {
      heap.push_back({m->Rank, m->ID, static_cast<std::int32_t>(i)});
    }
  }
  std::make_heap(heap.begin(), heap.end(), LaterMerge{});
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), LaterMerge{});
    const WordMerge top = heap.back();
    heap.pop_back();
    WordSymbol& left = word[top.pos];
    // Drops stale entries. For "abc" with merges (a,b) rank 0 and (b,c) rank 1, merging a and b
    // empties b, so the queued (b,c) entry is skipped here.
    if (left.start == left.end || left.next < 0) continue;
    const std::int32_t right_pos = left.next;
    WordSymbol& right = word[right_pos];
    const auto m = merges_->Get(left.id, right.id);
    if (!m || m->ID != top.id) continue;
    left.id = top.id;
    left.end = right.end;
    left.next = right.next;
    // The right symbol is emptied in place, so heap positions stay valid and the symbol is left
    // out when tokens are built.
    right.end = right.start;
    if (left.next >= 0) word[left.next].prev = top.pos;
    // The merged symbol forms new pairs with both neighbours; older heap entries for these spots
    // fail the checks above.
    if (left.prev >= 0) {
      if (auto pm = merges_->Get(word[left.prev].id, left.id)) {
        heap.push_back({pm->Rank, pm->ID, left.prev});
        std::push_heap(heap.begin(), heap.end(), LaterMerge{});
      }
    }
    if (left.next >= 0) {
      if (auto nm = merges_->Get(left.id, word[left.next].id)) {
        heap.push_back({nm->Rank, nm->ID, top.pos});
        std::push_heap(heap.begin(), heap.end(), LaterMerge{});
      }
    }
  }

  tokens.reserve(word.size());
  for (const WordSymbol& s : word) {
    // Merges always absorb the right neighbour, so vector order of the live symbols is text order.
    if (s.start == s.end) continue;
    auto [term, ok] = vocab_->GetString(s.id);
    if (!ok) return common::Error("ID " + std::to_string(s.id) + " not found in vocabulary");
    tokens.push_back({s.id,
                      std::string(term),
                      {static_cast<std::ptrdiff_t>(s.start), static_cast<std::ptrdiff_t>(s.end)}});
  }
  return tokens;
}

}  // namespace wendrill::models::bpemodel
