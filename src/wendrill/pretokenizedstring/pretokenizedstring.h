// An input text as an ordered list of pieces ("splits"), each with the tokens found in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "wendrill/encodings/encodings.h"
#include "wendrill/models/models.h"
#include "wendrill/normalizedstring/normalizedstring.h"

namespace wendrill::pretokenizedstring {

// One piece of the input and its tokens (absent until the piece is tokenized).
struct Split {
  normalizedstring::NormalizedString NormalizedString;
  std::optional<std::vector<models::Token>> Tokens;
};

// Made per call and owned by one thread.
class PreTokenizedString {
 public:
  // Splits a piece into new splits.
  using SplitFunc = std::function<common::Result<std::vector<pretokenizedstring::Split>>(
      std::size_t index, const normalizedstring::NormalizedString& piece)>;
  // Finds the tokens of a piece.
  using TokenizeFunc = std::function<common::Result<std::vector<models::Token>>(
      const normalizedstring::NormalizedString& piece)>;

  // One untokenized split over the whole text.
  static PreTokenizedString FromString(std::string_view text);

  // Replaces every untokenized split by what `f` makes of it (splits with an empty normalized
  // text are dropped). On an error of `f` the splits stay as they were.
  common::Status Split(const SplitFunc& f);
  // Gives every untokenized split the tokens `g` finds. On an error of `g` the splits handled
  // before keep their tokens.
  common::Status Tokenize(const TokenizeFunc& g);
  // All tokens with byte offsets into the input; word index `word_index` (the split's index when
  // negative) and type id `type_id`. Fails when a split has no tokens.
  common::Result<encodings::Encoding> IntoEncoding(std::int64_t word_index,
                                                   std::int64_t type_id) const;

  const std::string& GetOriginal() const { return original_; }
  const std::vector<pretokenizedstring::Split>& Splits() const { return splits_; }
  std::vector<pretokenizedstring::Split>& MutableSplits() { return splits_; }

 private:
  std::string original_;
  std::vector<pretokenizedstring::Split> splits_;
};

}  // namespace wendrill::pretokenizedstring
