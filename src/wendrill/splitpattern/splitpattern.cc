/*
 * Wraps PCRE2. Compile builds an immutable pattern shared by pointer, and each ForEachMatch run
 * drives Next with its own fresh match-data block, so concurrent runs never share matching state.
 * RegexSplitPattern turns the successive matches into Captures that cover the text without gaps,
 * alternating unmatched gaps with matched stretches.
 */
#include "wendrill/splitpattern/splitpattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

namespace wendrill::splitpattern {
namespace {

// pcre2_get_error_message returns the message length, or a negative code when the error number is
// unknown or the buffer is too small; in that case the fallback names the number.
std::string PcreMessage(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

void Regex::CodeDeleter::operator()(void* code) const {
  pcre2_code_free(static_cast<pcre2_code*>(code));
}
void Regex::MatchDataDeleter::operator()(void* md) const {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(md));
}

common::Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern,
                                                            bool caseless) {
  // UTF reads the pattern and subject as UTF-8, UCP makes character classes follow Unicode
  // properties, and MATCH_INVALID_UTF lets invalid bytes appear in the subject without failing the
  // match.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &err, &err_offset, nullptr);
  if (code == nullptr) {
    return common::Error("compiling pattern at offset " + std::to_string(err_offset) + ": " +
                         PcreMessage(err));
  }
  // Without JIT support the interpreter runs the same pattern, only slower.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // The Private tag is a private type, so only Regex can name it, yet make_shared can still reach
  // the public constructor; ownership of code passes to code_.
  return std::shared_ptr<const Regex>(std::make_shared<Regex>(Private{}, code));
}

Regex::MatchDataPtr Regex::NewMatchData() const {
  // One ovector pair is enough because only the whole match's bounds are read.
  return MatchDataPtr(pcre2_match_data_create(1, nullptr));
}

common::Result<int> Regex::Next(void* md_ptr, std::string_view text, std::size_t start,
                                std::size_t* s, std::size_t* e) const {
  auto* md = static_cast<pcre2_match_data*>(md_ptr);
  if (md == nullptr) return common::Error("regex match: out of memory for match data");
  int rc = pcre2_match(static_cast<const pcre2_code*>(code_.get()),
                       reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md,
                       nullptr);
  // No match ends the run with 0 rather than an error.
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) return common::Error("regex match: " + PcreMessage(rc));
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  *s = ov[0];
  *e = ov[1];
  // A look-behind could report a start before the search start; never go backwards.
  if (*s < start || *e < *s) return common::Error("regex match: match outside the searched text");
  return 1;
}

common::Result<RegexSplitPattern> RegexSplitPattern::New(std::string_view pattern) {
  ASSIGN_OR_RETURN(auto r, Regex::Compile(pattern, false));
  return RegexSplitPattern(std::move(r));
}

common::Status RegexSplitPattern::FindMatchesInto(std::string_view text,
                                                  std::vector<Capture>& out) const {
  out.clear();
  if (text.empty()) {
    // An empty text still gets one unmatched capture, so callers always see at least one stretch.
    out.push_back({{0, 0}, false});
    return common::OkStatus();
  }
  std::size_t p = 0;
  common::Status st = r_->ForEachMatch(text, [&](std::size_t s, std::size_t e) {
    // The gap between the previous match end and this match becomes an unmatched capture, and
    // adjacent matches leave no gap; e.g. "a, b" split by "," gives [0,1) no, [1,2) yes, [2,4) no.
    if (s != p) out.push_back({{static_cast<std::ptrdiff_t>(p), static_cast<std::ptrdiff_t>(s)}, false});
    out.push_back({{static_cast<std::ptrdiff_t>(s), static_cast<std::ptrdiff_t>(e)}, true});
    p = e;
  });
  if (!st.ok()) {
    // On an engine error, no partial captures are left in out.
    out.clear();
    return st;
  }
  if (p != text.size()) {
    out.push_back({{static_cast<std::ptrdiff_t>(p), static_cast<std::ptrdiff_t>(text.size())}, false});
  }
  return common::OkStatus();
}

common::Result<std::vector<Capture>> RegexSplitPattern::FindMatches(std::string_view text) const {
  std::vector<Capture> out;
  RETURN_IF_ERROR(FindMatchesInto(text, out));
  return out;
}

}  // namespace wendrill::splitpattern
