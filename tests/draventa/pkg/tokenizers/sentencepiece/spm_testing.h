// Fixtures shared by the sentence-piece tests: model bytes built in the test, and the peer's
// expected outputs.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace draventa::tokenizers::sentencepiece::spmtest {

inline void PutVarint(std::uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// One piece message; type 0 leaves the field out.
inline std::string PieceMessage(const std::string& piece, float score, int type) {
  std::string m;
  m.push_back(0x0A);
  PutVarint(piece.size(), m);
  m += piece;
  m.push_back(0x15);
  std::uint32_t bits;
  std::memcpy(&bits, &score, 4);
  for (int k = 0; k < 4; ++k) m.push_back(static_cast<char>(bits >> (8 * k)));
  if (type != 0) {
    m.push_back(0x18);
    PutVarint(static_cast<std::uint64_t>(type), m);
  }
  return m;
}

struct Piece {
  std::string text;
  float score;
  int type;
};

// A model message holding `pieces` (field 1) and a trainer-spec-like field that readers skip.
inline std::string ModelBytes(const std::vector<Piece>& pieces) {
  std::string out;
  out += std::string("\x12\x04\x08\x01\x10\x02", 6);  // field 2 (skipped): nested content
  for (const Piece& p : pieces) {
    std::string m = PieceMessage(p.text, p.score, p.type);
    out.push_back(0x0A);
    PutVarint(m.size(), out);
    out += m;
  }
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> Corpus() {
  return nlohmann::json::parse(
             ReadFile(KESTRUNE_SOURCE_DIR "/tests/fixtures/tokenizers/corpus.json"))
      .get<std::vector<std::string>>();
}

inline nlohmann::json PeerOutputs() {
  return nlohmann::json::parse(
      ReadFile(KESTRUNE_SOURCE_DIR "/tests/fixtures/tokenizers/spm_peer.json"));
}

}  // namespace draventa::tokenizers::sentencepiece::spmtest
