// Trained parameters of the sentence segmenter.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace sentences {

// A table from text to integer; an absent text reads as 0.
class SetString {
 public:
  // Stores 1 under `text`.
  void Add(std::string_view text) { Set(text, 1); }
  void Set(std::string_view text, std::int64_t value);
  void Remove(std::string_view text);
  // The stored integer, 0 when absent.
  std::int64_t Get(std::string_view text) const;
  // True when the stored integer is not 0.
  bool Has(std::string_view text) const { return Get(text) != 0; }
  // The stored texts, in no fixed order.
  std::vector<std::string> Array() const;
  std::size_t Size() const { return table_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> table_;
};

// The trained parameters: abbreviation types (lower-case, without their final period),
// collocations ("first,second" type pairs across which no sentence ends), sentence starters and
// the orthographic context bits of each type (see the constants below).
struct Storage {
  SetString AbbrevTypes;
  SetString Collocations;
  SetString SentStarters;
  SetString OrthoContext;

  // True when any of the texts has a non-zero entry in AbbrevTypes.
  bool IsAbbr(std::initializer_list<std::string_view> texts) const;
};

// Orthographic context bits: in which contexts a type was seen.
inline constexpr std::int64_t kOrthoBegUc = 1 << 1;  // upper-case first letter, sentence start
inline constexpr std::int64_t kOrthoMidUc = 1 << 2;  // upper-case first letter, inside a sentence
inline constexpr std::int64_t kOrthoUnkUc = 1 << 3;  // upper-case first letter, unknown position
inline constexpr std::int64_t kOrthoBegLc = 1 << 4;  // lower-case first letter, sentence start
inline constexpr std::int64_t kOrthoMidLc = 1 << 5;  // lower-case first letter, inside a sentence
inline constexpr std::int64_t kOrthoUnkLc = 1 << 6;  // lower-case first letter, unknown position
inline constexpr std::int64_t kOrthoUc = kOrthoBegUc | kOrthoMidUc | kOrthoUnkUc;  // 0x0E
inline constexpr std::int64_t kOrthoLc = kOrthoBegLc | kOrthoMidLc | kOrthoUnkLc;  // 0x70

// Reads the parameters from a JSON object with the keys "AbbrevTypes", "Collocations",
// "SentStarters" and "OrthoContext" (exact name, else without regard to letter case), each an
// object of integers. Other keys are ignored; a missing key or null leaves its table empty; a
// value of the wrong kind fails.
common::Result<Storage> LoadTraining(std::string_view json);

}  // namespace sentences
