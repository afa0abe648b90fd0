// The question-answering task contract: a question and a passage in, scored spans of the passage
// out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace draventa::tasks::questionanswering {

// Zero fields are replaced by their defaults in the caller's record. Negative counts are refused.
struct Options {
  int MaxAnswers = 0;       // most answers returned; 0 means 3
  int MaxAnswerLength = 0;  // most word pieces in one answer span; 0 means 20
  double MinScore = 0;      // lowest score of an answer returned; 0 means 0.1
  int MaxCandidates = 0;    // best start and best end positions paired; 0 means 3
};

struct Answer {
  // The passage's characters from Start to End, without blanks (U+0020) at either end.
  std::string Text;
  // [Start, End) in characters (code points) of the passage, of the span's first and last piece.
  std::int64_t Start = 0;
  std::int64_t End = 0;
  // The span's probability among all candidate spans of the call.
  double Score = 0;
};

struct Response {
  // Best first.
  std::vector<Answer> Answers;
};

class Interface {
 public:
  virtual ~Interface();
  // Fills the defaults into `options` (so one record must not be shared by concurrent calls).
  virtual common::Result<Response> ExtractAnswer(const common::context::Context& ctx,
                                                 std::string_view question,
                                                 std::string_view passage,
                                                 Options& options) const = 0;
};

}  // namespace draventa::tasks::questionanswering
