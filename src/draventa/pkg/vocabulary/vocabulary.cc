#include "draventa/pkg/vocabulary/vocabulary.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fatal.h"
#include "common/io.h"
#include "common/strings.h"
#include "flatbuffers/flexbuffers.h"

namespace draventa::vocabulary {
namespace {

using common::PathError;

// First block of a vocabulary's map arena, and size of a block of term bytes, when no size was
// reserved.
constexpr std::size_t kArenaBytes = 16 * 1024;
constexpr std::size_t kBlockBytes = 16 * 1024;
// About the arena bytes of one map entry (links, key, id, hash).
constexpr std::size_t kEntryBytes = 48;

// Longest line content (carriage return included) that a vocabulary file may hold: the line
// reader keeps at most 64 KiB, line feed included.
constexpr std::size_t kMaxLineBytes = 64 * 1024 - 1;

// Bounds of one read of a vocabulary file.
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kMaxChunkBytes = 64 * 1024 * 1024;

// Adds each complete line of `data` (a line ends at a line feed; one carriage return before it is
// dropped) and returns how many bytes it consumed. At end of input the rest is the last line.
common::Result<std::size_t> AddLines(Vocabulary& vocabulary, std::string_view data, bool at_eof) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t lf = data.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? data.size() : lf;
    if (end - pos > kMaxLineBytes) return common::Error("vocabulary file: line too long");
    if (lf == std::string_view::npos && !at_eof) break;
    std::string_view line = data.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    vocabulary.Add(line);
    pos = lf == std::string_view::npos ? data.size() : lf + 1;
  }
  return pos;
}

}  // namespace

Vocabulary::Vocabulary(const Vocabulary& other) {
  std::size_t bytes = 0;
  for (std::string_view term : other.Items()) bytes += term.size();
  Reserve(other.Size(), bytes);
  for (std::string_view term : other.Items()) Add(term);
}

Vocabulary& Vocabulary::operator=(const Vocabulary& other) {
  if (this != &other) *this = Vocabulary(other);
  return *this;
}

Vocabulary::State::State(std::size_t arena_bytes, std::size_t term_bytes)
    : arena(std::max<std::size_t>(arena_bytes, 1)) {
  if (term_bytes > 0) {
    blocks.push_back(std::make_unique_for_overwrite<char[]>(term_bytes));
    free = blocks.back().get();
    free_bytes = term_bytes;
  }
}

std::string_view Vocabulary::State::Store(std::string_view term) {
  const std::size_t need = term.size() + 1;
  if (need > free_bytes) {
    const std::size_t size = std::max(need, kBlockBytes);
    blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
    free = blocks.back().get();
    free_bytes = size;
  }
  if (!term.empty()) std::memcpy(free, term.data(), term.size());
  free[term.size()] = '\0';
  const std::string_view stored(free, term.size());
  free += need;
  free_bytes -= need;
  return stored;
}

void Vocabulary::State::Unstore(std::string_view stored) {
  free -= stored.size() + 1;
  free_bytes += stored.size() + 1;
}

const Vocabulary::State& Vocabulary::state() const {
  static const State kEmpty(0, 0);
  return state_ ? *state_ : kEmpty;
}

Vocabulary::State& Vocabulary::mutable_state() {
  if (!state_) state_ = std::make_unique<State>(kArenaBytes, 0);
  return *state_;
}

void Vocabulary::Reserve(std::size_t terms, std::size_t bytes) {
  if (!state_ || state_->inverse.empty()) {
    // Fresh storage sized for the terms (each with its NUL), their map entries and the buckets.
    state_ = std::make_unique<State>(terms * (kEntryBytes + sizeof(void*)) + kArenaBytes,
                                     bytes + terms);
  }
  State& st = *state_;
  const std::size_t want = st.inverse.size() + terms;
  if (want > st.inverse.capacity()) st.inverse.reserve(std::max(want, 2 * st.inverse.size()));
  // The map grows geometrically too, so that many small hints do not rehash it each time.
  if (static_cast<float>(want) > static_cast<float>(st.terms.bucket_count()) * st.terms.max_load_factor()) {
    st.terms.reserve(std::max(want, 2 * st.terms.size()));
  }
}

std::int64_t Vocabulary::Add(std::string_view term) {
  State& st = mutable_state();
  const auto id = static_cast<std::int64_t>(st.inverse.size());
  // Stored first, so that the map's key views the vocabulary's own copy and the term is hashed
  // once; a term already present gives the copy back. The copy ends with a NUL byte beyond the
  // view, as the binary form's writer copies one byte past each text.
  const std::string_view stored = st.Store(term);
  auto [it, inserted] = st.terms.try_emplace(stored, id);
  if (!inserted) {
    st.Unstore(stored);
    return it->second;
  }
  st.inverse.push_back(stored);
  if (term.size() > st.max_term_bytes) st.max_term_bytes = term.size();
  return id;
}

std::pair<std::int64_t, bool> Vocabulary::ID(std::string_view term) const {
  auto it = state().terms.find(term);
  if (it == state().terms.end()) return {0, false};
  return {it->second, true};
}

std::int64_t Vocabulary::MustID(std::string_view term) const {
  auto [id, ok] = ID(term);
  if (!ok) {
    std::string message = "vocabulary: term `";
    message.append(term);
    message += "` not found.";
    common::Panic(message);
  }
  return id;
}

std::pair<std::string_view, bool> Vocabulary::Term(std::int64_t id) const {
  if (id < 0 || id > MaxID()) return {std::string_view(), false};
  return {state().inverse[static_cast<std::size_t>(id)], true};
}

std::string_view Vocabulary::MustTerm(std::int64_t id) const {
  if (id < 0 || id > MaxID()) common::Panic("vocabulary: id not found.");
  return state().inverse[static_cast<std::size_t>(id)];
}

common::Result<std::vector<std::uint8_t>> Vocabulary::MarshalBinary() const {
  flexbuffers::Builder builder(1024, flexbuffers::BUILDER_FLAG_NONE);
  std::size_t start = builder.StartVector();
  for (std::string_view term : Items()) builder.String(term.data(), term.size());
  builder.EndVector(start, /*typed=*/false, /*fixed=*/false);
  builder.Finish();
  return builder.GetBuffer();
}

common::Status Vocabulary::UnmarshalBinary(std::span<const std::uint8_t> data) {
  static const common::Error kInvalid("vocabulary: invalid binary form");
  // The reader loads its scalars in place, so decode from a private, suitably aligned copy.
  std::vector<std::uint8_t> buffer(data.begin(), data.end());
  // The verifier marks each part it has checked, so a part referred to many times is checked
  // once: verifying costs at most the data's size.
  std::vector<std::uint8_t> checked;
  if (buffer.size() >= FLATBUFFERS_MAX_BUFFER_SIZE ||
      !flexbuffers::VerifyBuffer(buffer.data(), buffer.size(), &checked)) {
    return kInvalid;
  }
  flexbuffers::Reference root = flexbuffers::GetRoot(buffer.data(), buffer.size());
  if (root.GetType() != flexbuffers::FBT_VECTOR) {
    return common::Error("vocabulary: binary form does not hold a list of terms");
  }
  flexbuffers::Vector list = root.AsVector();
  Vocabulary decoded;
  // The writer stores every term once, each with its own bytes: the terms' bytes cannot exceed
  // the data's. A list that names the same text many times is refused rather than read at a
  // cost that grows with the square of its size.
  decoded.Reserve(list.size(), buffer.size());
  std::size_t term_bytes = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    flexbuffers::Reference item = list[i];
    if (item.GetType() != flexbuffers::FBT_STRING) {
      return common::Error(
          common::Sprintf("vocabulary: binary form holds a non-text term at %zu", i));
    }
    flexbuffers::String term = item.AsString();
    term_bytes += term.length() + 1;
    if (term_bytes > buffer.size()) {
      return common::Error("vocabulary: invalid binary form: its terms share their bytes");
    }
    decoded.Add(std::string_view(term.c_str(), term.length()));
  }
  *this = std::move(decoded);
  return common::OkStatus();
}

Vocabulary New(std::span<const std::string> terms) {
  Vocabulary vocabulary;
  for (const std::string& term : terms) vocabulary.Add(term);
  return vocabulary;
}

Vocabulary New(std::initializer_list<std::string_view> terms) {
  Vocabulary vocabulary;
  for (std::string_view term : terms) vocabulary.Add(term);
  return vocabulary;
}

common::Result<Vocabulary> NewFromFile(const std::string& path) {
  ASSIGN_OR_RETURN(const common::InputFile file, common::InputFile::Open(path));

  // The file is usually read in one go: reads as large as the file (within a bound).
  const std::size_t chunk =
      std::clamp(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kMaxChunkBytes)) + 1,
                 kChunkBytes, kMaxChunkBytes);
  Vocabulary vocabulary;
  std::string pending;  // bytes read but not yet consumed as whole lines
  for (;;) {
    const std::size_t kept = pending.size();
    pending.resize(kept + chunk);
    const ssize_t n = ::read(file.fd(), pending.data() + kept, chunk);
    if (n < 0) {
      pending.resize(kept);
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    pending.resize(kept + static_cast<std::size_t>(n));
    const bool at_eof = n == 0;
    // Room for the lines now at hand, so that the list and map are sized once for most files.
    const std::string_view fresh(pending.data() + kept, static_cast<std::size_t>(n));
    const auto lines = static_cast<std::size_t>(std::count(fresh.begin(), fresh.end(), '\n'));
    vocabulary.Reserve(lines + (at_eof ? 1 : 0), pending.size());
    ASSIGN_OR_RETURN(std::size_t consumed, AddLines(vocabulary, pending, at_eof));
    pending.erase(0, consumed);
    if (at_eof) break;
  }
  return vocabulary;
}

}  // namespace draventa::vocabulary
