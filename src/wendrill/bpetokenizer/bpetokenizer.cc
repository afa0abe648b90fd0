/*
 * Builds the tokenizer from a model folder and runs it both ways. Encode sends the text through
 * the byte-level pre-tokenizer, then the BPE model over each piece, then gathers the pieces into
 * one encoding. Detokenize maps ids back through the vocabulary and the byte alphabet. The
 * vocabulary is shared by the tokenizer and its model.
 */
#include "wendrill/bpetokenizer/bpetokenizer.h"

#include <filesystem>
#include <utility>

#include "common/utf8.h"
#include "wendrill/pretokenizedstring/pretokenizedstring.h"

namespace wendrill::bpetokenizer {
namespace {

using common::DecodeRune;

}  // namespace

// Members initialize in declaration order, so vocab_ copies the pointer before model_ takes the
// moved one.
BPETokenizer::BPETokenizer(std::shared_ptr<const vocabulary::Vocabulary> vocab,
                           std::shared_ptr<const models::bpemodel::MergeMap> merges)
    : vocab_(vocab), model_(std::move(vocab), std::move(merges)) {}

common::Result<BPETokenizer> NewFromModelFolder(const std::string& folder) {
  const std::string vocab_path = (std::filesystem::path(folder) / "vocab.json").string();
  auto vocab = vocabulary::Vocabulary::FromJSONFile(vocab_path);
  if (!vocab.ok()) {
    return common::Error::Wrap("loading vocabulary from file " + vocab_path, vocab.error());
  }
  // The merge file is read against this vocabulary, so the vocabulary must be loaded first.
  auto shared_vocab = std::make_shared<const vocabulary::Vocabulary>(*std::move(vocab));
  const std::string merges_path = (std::filesystem::path(folder) / "merges.txt").string();
  auto merges = models::bpemodel::MergeMapFromFile(merges_path, *shared_vocab);
  if (!merges.ok()) {
    return common::Error::Wrap("loading merges from file " + merges_path, merges.error());
  }
  return BPETokenizer(std::move(shared_vocab),
                      std::make_shared<const models::bpemodel::MergeMap>(*std::move(merges)));
}

common::Result<encodings::Encoding> BPETokenizer::Encode(std::string_view text) const {
  auto pretokenized = pretokenizedstring::PreTokenizedString::FromString(text);
  if (auto st = pre_tokenizer_.PreTokenize(pretokenized); !st.ok()) {
    return common::Error::Wrap("BPETokenizer PreTokenize for " + std::string(text), st.error());
  }
  // One scratch serves every piece of this call, so its buffers are reused rather than
  // reallocated; it is local, so concurrent Encode calls share nothing.
  models::bpemodel::BPEModel::Scratch scratch;
  if (auto st = pretokenized.Tokenize([&](const normalizedstring::NormalizedString& piece) {
        return model_.Tokenize(piece.Get(), scratch);
      });
      !st.ok()) {
    return common::Error::Wrap("BPETokenizer Tokenize for " + std::string(text), st.error());
  }
  auto encoding = pretokenized.IntoEncoding(0, 0);
  if (!encoding.ok()) {
    return common::Error::Wrap("BPETokenizer Encoding for " + std::string(text), encoding.error());
  }
  return encoding;
}

std::string BPETokenizer::Detokenize(std::span<const std::int64_t> ids) const {
  // bytes gathers decoded bytes across ids, so a character whose UTF-8 bytes fall in two tokens is
  // still read whole when flushed.
  std::string out;
  std::string bytes;
  auto flush = [&] {
    common::AppendReplacingInvalid(bytes, out);
    bytes.clear();
  };
  for (std::int64_t id : ids) {
    if (auto it = extra_special_token_ids_.find(id); it != extra_special_token_ids_.end()) {
      // Pending bytes are decoded before the special text is added, so output order follows the
      // ids.
      flush();
      out += it->second;
      continue;
    }
    auto [term, ok] = vocab_->GetString(id);
    if (!ok) continue;
    for (std::size_t i = 0; i < term.size();) {
      auto r = DecodeRune(term, i);
      // A character outside the alphabet, or an invalid byte, is copied as its raw bytes.
      auto b = r.valid ? bytelevelpretokenizer::CharByte(r.rune) : std::nullopt;
      if (b) {
        bytes.push_back(static_cast<char>(*b));
      } else {
        bytes.append(term.substr(i, r.width));
      }
      i += r.width;
    }
  }
  flush();
  return out;
}

}  // namespace wendrill::bpetokenizer
