#include "draventa/pkg/vocabulary/vocabulary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fatal.h"
#include "common/strings.h"
#include "flatbuffers/flexbuffers.h"

namespace draventa::vocabulary {
namespace {

using common::PathError;

// Longest line content (carriage return included) that a vocabulary file may hold: the line
// reader keeps at most 64 KiB, line feed included.
constexpr std::size_t kMaxLineBytes = 64 * 1024 - 1;

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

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

std::int64_t Vocabulary::Add(std::string_view term) {
  auto it = terms_.find(term);
  if (it != terms_.end()) return it->second;
  auto id = static_cast<std::int64_t>(inverse_.size());
  inverse_.emplace_back(term);
  terms_.emplace(inverse_.back(), id);
  if (term.size() > max_term_bytes_) max_term_bytes_ = term.size();
  return id;
}

std::pair<std::int64_t, bool> Vocabulary::ID(std::string_view term) const {
  auto it = terms_.find(term);
  if (it == terms_.end()) return {0, false};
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
  return {inverse_[static_cast<std::size_t>(id)], true};
}

const std::string& Vocabulary::MustTerm(std::int64_t id) const {
  if (id < 0 || id > MaxID()) common::Panic("vocabulary: id not found.");
  return inverse_[static_cast<std::size_t>(id)];
}

common::Result<std::vector<std::uint8_t>> Vocabulary::MarshalBinary() const {
  flexbuffers::Builder builder(1024, flexbuffers::BUILDER_FLAG_NONE);
  std::size_t start = builder.StartVector();
  for (const std::string& term : inverse_) builder.String(term.data(), term.size());
  builder.EndVector(start, /*typed=*/false, /*fixed=*/false);
  builder.Finish();
  return builder.GetBuffer();
}

common::Status Vocabulary::UnmarshalBinary(std::span<const std::uint8_t> data) {
  static const common::Error kInvalid("vocabulary: invalid binary form");
  // The reader loads its scalars in place, so decode from a private, suitably aligned copy.
  std::vector<std::uint8_t> buffer(data.begin(), data.end());
  if (buffer.size() >= FLATBUFFERS_MAX_BUFFER_SIZE ||
      !flexbuffers::VerifyBuffer(buffer.data(), buffer.size())) {
    return kInvalid;
  }
  flexbuffers::Reference root = flexbuffers::GetRoot(buffer.data(), buffer.size());
  if (root.GetType() != flexbuffers::FBT_VECTOR) {
    return common::Error("vocabulary: binary form does not hold a list of terms");
  }
  flexbuffers::Vector list = root.AsVector();
  Vocabulary decoded;
  decoded.inverse_.reserve(list.size());
  decoded.terms_.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    flexbuffers::Reference item = list[i];
    if (item.GetType() != flexbuffers::FBT_STRING) {
      return common::Error(
          common::Sprintf("vocabulary: binary form holds a non-text term at %zu", i));
    }
    flexbuffers::String term = item.AsString();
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
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);

  Vocabulary vocabulary;
  std::string pending;  // bytes read but not yet consumed as whole lines
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    bool at_eof = n == 0;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    ASSIGN_OR_RETURN(std::size_t consumed, AddLines(vocabulary, pending, at_eof));
    pending.erase(0, consumed);
    if (at_eof) break;
  }
  return vocabulary;
}

}  // namespace draventa::vocabulary
