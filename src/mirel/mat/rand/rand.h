// Random draws of the engine: a 128-bit permuted congruential generator (PCG, XSL-RR output), the
// process-wide generator behind `Float`, and `LockedRand`, a generator behind its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace mirel::mat::rand {

// The 128-bit PCG: state = high * 2^64 + low, stepped by state = state * M + C (mod 2^128) with the
// published default 128-bit multiplier and increment. Each 64-bit output steps first and then
// rotates (high XOR low) of the new state right by (high >> 58) bits. Not thread-safe.
class PCGSource {
 public:
  // The state that Seed(0) gives.
  PCGSource() = default;
  PCGSource(std::uint64_t low, std::uint64_t high) : low_(low), high_(high) {}

  // Sets both state words to seed.
  void Seed(std::uint64_t seed) {
    low_ = seed;
    high_ = seed;
  }
  std::uint64_t Uint64();

 private:
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;
};

// Draws derived from a source's Uint64 (not thread-safe on their own).
class Rand {
 public:
  Rand() = default;
  explicit Rand(PCGSource source) : src_(source) {}

  // Seeds the source and restarts the byte stream of Read.
  void Seed(std::uint64_t seed);
  std::uint64_t Uint64() { return src_.Uint64(); }
  // Uniform in [0, n). n = 0 stops the program with "invalid argument to Uint64n". A power of two
  // takes the low bits of one draw; otherwise draws are rejected above the largest multiple of n.
  std::uint64_t Uint64n(std::uint64_t n);
  std::int64_t Int63() { return static_cast<std::int64_t>(Uint64() & ~(std::uint64_t{1} << 63)); }
  std::uint32_t Uint32() { return static_cast<std::uint32_t>(Uint64() >> 32); }
  std::int32_t Int31() { return static_cast<std::int32_t>(Uint64() >> 33); }
  std::int64_t Int() { return Int63(); }
  // n <= 0 stops the program with "invalid argument to Int63n" (Int31n, Intn likewise).
  std::int64_t Int63n(std::int64_t n);
  std::int32_t Int31n(std::int32_t n);
  std::int64_t Intn(std::int64_t n);
  // Uint64n(2^53) * 2^-53, drawn again when the result is 1.
  double Float64();
  // A Float64 draw rounded to 32 bits, drawn again when the rounded value is 1.
  float Float32();
  // A standard normal draw (ziggurat method).
  double NormFloat64();
  // A random permutation of 0 .. n-1 (n < 0 stops the program).
  std::vector<std::int64_t> Perm(std::int64_t n);
  // Fills bytes from the byte stream (8 bytes per draw, low byte first; unused bytes of a draw are
  // kept for the next call). Returns the count.
  std::size_t Read(std::span<std::uint8_t> bytes);
  // A random shuffle of n items through swap(i, j) (n < 0 stops the program).
  void Shuffle(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& swap);

 private:
  PCGSource src_;
  std::uint64_t read_val_ = 0;
  int read_pos_ = 0;
};

// One uniform draw in [0, 1) from the process-wide generator (both state words 1 at start-up,
// never reseeded, one mutex-guarded step per draw): double takes the generator's Float64, float
// its Float32. The first Float<double>() of a process is 0.28786911260844483.
template <typename T>
T Float();
template <>
double Float<double>();
template <>
float Float<float>();

// A generator behind a mutex of its own: each method holds the mutex for its whole work, so a
// method that draws several times sees consecutive outputs.
class LockedRand {
 public:
  explicit LockedRand(std::uint64_t seed);

  void Seed(std::uint64_t seed);
  std::pair<std::int64_t, std::int64_t> TwoInt63();
  std::int64_t Int63();
  std::uint32_t Uint32();
  std::uint64_t Uint64();
  std::uint64_t Uint64n(std::uint64_t n);
  std::int32_t Int31();
  std::int64_t Int();
  std::int64_t Int63n(std::int64_t n);
  std::int32_t Int31n(std::int32_t n);
  std::int64_t Intn(std::int64_t n);
  double NormFloat64();
  float Float32();
  double Float64();
  std::vector<std::int64_t> Perm(std::int64_t n);
  std::size_t Read(std::span<std::uint8_t> bytes);
  void Shuffle(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& swap);

 private:
  std::mutex lk_;
  Rand r_;
};

// A LockedRand over a new generator seeded with the given seed.
std::unique_ptr<LockedRand> NewLockedRand(std::uint64_t seed);

}  // namespace mirel::mat::rand
