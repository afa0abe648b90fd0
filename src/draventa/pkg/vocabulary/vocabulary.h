// The word-piece vocabulary: terms with dense ids from 0 in the order they were first added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace draventa::vocabulary {

// Hash of a term; transparent, so lookups by std::string_view build no std::string. Deliberately
// not noexcept: the standard library then keeps each entry's hash beside it, so growing the map
// and walking a bucket compare hashes instead of rehashing or comparing texts.
struct TermHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view term) const { return std::hash<std::string_view>{}(term); }
};

// Term to id. The keys view the terms that the vocabulary stores (see Vocabulary).
using TermMap = std::pmr::unordered_map<std::string_view, std::int64_t, TermHash, std::equal_to<>>;

// A vocabulary is filled once (from a list, a file or its binary form) and only read afterwards;
// reading it from several threads at once is safe, adding to it while others read is not.
//
// The terms' bytes live in a few large blocks and the map's entries in an arena, all owned by the
// vocabulary and released as a whole; the list and the map hold views of the stored bytes.
// Filling a vocabulary of tens of thousands of terms thus allocates a few large blocks rather
// than one or two small ones per term. The arena never moves, so the views stay valid for the vocabulary's life,
// across moves too.
class Vocabulary {
 public:
  // An empty vocabulary (highest id -1).
  Vocabulary() = default;
  Vocabulary(const Vocabulary& other);
  Vocabulary& operator=(const Vocabulary& other);
  Vocabulary(Vocabulary&& other) noexcept = default;
  Vocabulary& operator=(Vocabulary&& other) noexcept = default;
  ~Vocabulary() = default;

  // The term's id if present; else stores it under the next id and returns that.
  std::int64_t Add(std::string_view term);

  // The term's id and true, or 0 and false.
  std::pair<std::int64_t, bool> ID(std::string_view term) const;
  // The term's id; stops the program when the term is absent.
  std::int64_t MustID(std::string_view term) const;

  // The term of an id from 0 to the highest id and true, else the empty text and false.
  std::pair<std::string_view, bool> Term(std::int64_t id) const;
  // The term of an id; stops the program for an id outside 0 to the highest id.
  std::string_view MustTerm(std::int64_t id) const;

  // The highest id handed out; -1 while the vocabulary is empty.
  std::int64_t MaxID() const { return static_cast<std::int64_t>(Size()) - 1; }
  // The number of terms.
  std::size_t Size() const { return state().inverse.size(); }
  // The byte length of the longest term (0 when empty): no longer text can be a term.
  std::size_t MaxTermBytes() const { return state().max_term_bytes; }

  // The vocabulary's own list of terms in id order and its own term-to-id map. Each stored term
  // is followed by a NUL byte (outside its view).
  const std::vector<std::string_view>& Items() const { return state().inverse; }
  const TermMap& Map() const { return state().terms; }

  // Prepares room for `terms` more terms of `bytes` bytes in all (a hint: adding more still works).
  void Reserve(std::size_t terms, std::size_t bytes);

  // The binary form: one FlexBuffers value, the list of terms in id order.
  common::Result<std::vector<std::uint8_t>> MarshalBinary() const;
  // Replaces the whole content with the list decoded from `data`; on failure returns the decoding
  // error and leaves the vocabulary unchanged.
  common::Status UnmarshalBinary(std::span<const std::uint8_t> data);

 private:
  struct State {
    State(std::size_t arena_bytes, std::size_t term_bytes);
    // Copies `term` and a NUL byte after it into the term blocks; returns the copy.
    std::string_view Store(std::string_view term);
    // Gives back the bytes of the last stored copy.
    void Unstore(std::string_view stored);

    // Declared first, so that it outlives the map whose entries it holds.
    std::pmr::monotonic_buffer_resource arena;
    TermMap terms{&arena};
    std::vector<std::string_view> inverse;
    std::size_t max_term_bytes = 0;
    // The terms' bytes: full blocks, and the free tail of the last one.
    std::vector<std::unique_ptr<char[]>> blocks;
    char* free = nullptr;
    std::size_t free_bytes = 0;
  };
  // The state, or an empty one for a vocabulary that holds nothing yet.
  const State& state() const;
  // The state, made on first use.
  State& mutable_state();

  std::unique_ptr<State> state_;
};

// A vocabulary holding `terms` added in order (a repeated term keeps its first id).
Vocabulary New(std::span<const std::string> terms);
Vocabulary New(std::initializer_list<std::string_view> terms);

// Reads a vocabulary file: UTF-8 text, one term per line. A line ends at a line feed; one carriage
// return at its end is dropped; nothing else is trimmed, so an empty line is the empty term. A line
// may hold at most 65535 bytes (with its carriage return). Open and read failures and an over-long
// line are returned without a vocabulary.
common::Result<Vocabulary> NewFromFile(const std::string& path);

}  // namespace draventa::vocabulary
