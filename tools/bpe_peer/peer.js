// The byte-level BPE peer: the Rust tokenizers library through its Node binding, configured as a
// byte-level BPE without a prefix blank, without special tokens and without offset trimming.
'use strict';
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

// A tokenizer over "vocab.json" and "merges.txt" (paths).
function loadPeer(vocabPath, mergesPath) {
  const vocab = JSON.parse(fs.readFileSync(vocabPath, 'utf8'));
  const merges = fs
    .readFileSync(mergesPath, 'utf8')
    .split('\n')
    .map((l) => l.replace(/\r$/, ''))
    .filter((l) => l.length > 0 && !l.startsWith('#version'));
  const byteLevel = { type: 'ByteLevel', add_prefix_space: false, trim_offsets: false, use_regex: true };
  const config = {
    version: '1.0',
    truncation: null,
    padding: null,
    added_tokens: [],
    normalizer: null,
    pre_tokenizer: byteLevel,
    post_processor: null,
    decoder: byteLevel,
    model: {
      type: 'BPE', dropout: null, unk_token: null, continuing_subword_prefix: null,
      end_of_word_suffix: null, fuse_unk: false, byte_fallback: false, vocab, merges,
    },
  };
  return Tokenizer.fromString(JSON.stringify(config));
}

// Code-point offsets (as the binding reports them) to UTF-8 byte offsets: entry i is the byte
// offset of code point i, the last entry the text's byte length.
function codePointToByteOffsets(text) {
  const map = [0];
  let bytes = 0;
  for (const ch of text) {
    bytes += Buffer.byteLength(ch, 'utf8');
    map.push(bytes);
  }
  return map;
}

module.exports = { loadPeer, codePointToByteOffsets };
