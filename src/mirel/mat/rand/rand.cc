/*
 * Implements the draws declared alongside. PCGSource advances a 128-bit state held as two 64-bit
 * words, and Rand builds its bounded, floating, normal, permutation and byte draws on that
 * source's Uint64. Float<T> draws from one process-wide generator under a mutex, and LockedRand
 * wraps a Rand so that each call holds the lock for its whole draw. Invalid arguments end the
 * program through common::Panic. The normal-distribution tables are built lazily, on the first
 * NormFloat64 call.
 */
#include "mirel/mat/rand/rand.h"

#include <cmath>
#include <limits>

#include "common/fatal.h"

namespace mirel::mat::rand {
namespace {

// Multiplier of the step, assembled from two 64-bit halves because there is no 128-bit integer
// literal.
constexpr unsigned __int128 kMul =
    (static_cast<unsigned __int128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
// Increment of the step, assembled the same way.
constexpr unsigned __int128 kInc =
    (static_cast<unsigned __int128>(0x5851F42D4C957F2DULL) << 64) | 0x14057B7EF767814FULL;

}  // namespace

// The state is stepped before the output is formed. For example, after Seed(0) the state is 0, and
// the first step leaves exactly kInc.
std::uint64_t PCGSource::Uint64() {
  unsigned __int128 state = (static_cast<unsigned __int128>(high_) << 64) | low_;
  // Unsigned 128-bit arithmetic wraps, which gives the mod 2^128 of the step for free.
  state = state * kMul + kInc;
  high_ = static_cast<std::uint64_t>(state >> 64);
  low_ = static_cast<std::uint64_t>(state);
  const std::uint64_t v = high_ ^ low_;
  // The top 6 bits of high, so rot is in 0..63.
  const unsigned rot = static_cast<unsigned>(high_ >> 58);
  // The & 63 keeps the left shift below 64 when rot is 0, because a 64-bit shift by 64 is
  // undefined; rot 0 returns v unchanged.
  return (v >> rot) | (v << ((64 - rot) & 63));
}

void Rand::Seed(std::uint64_t seed) {
  src_.Seed(seed);
  // Drops any buffered bytes, so that Read after a reseed starts from the new sequence.
  read_val_ = 0;
  read_pos_ = 0;
}

std::uint64_t Rand::Uint64n(std::uint64_t n) {
  if (n == 0) common::Panic("invalid argument to Uint64n");
  // For a power of two the result is a mask of the low bits; for example, n = 8 keeps the low 3
  // bits.
  if ((n & (n - 1)) == 0) return Uint64() & (n - 1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = Uint64();
  // Rejection is needed only when v falls in the top n values. As a small-scale picture, with
  // range 0..9 and n = 4, ceiling = 9 - 1 = 8; so 8 and 9 are redrawn, and 0..7 give each residue
  // twice.
  if (v > kMax - n) {
    const std::uint64_t ceiling = kMax - kMax % n;
    while (v >= ceiling) v = Uint64();
  }
  return v % n;
}

std::int64_t Rand::Int63n(std::int64_t n) {
  if (n <= 0) common::Panic("invalid argument to Int63n");
  // n is positive, so the cast is exact and the result, below n, fits back into int64.
  return static_cast<std::int64_t>(Uint64n(static_cast<std::uint64_t>(n)));
}

std::int32_t Rand::Int31n(std::int32_t n) {
  if (n <= 0) common::Panic("invalid argument to Int31n");
  return static_cast<std::int32_t>(Uint64n(static_cast<std::uint64_t>(n)));
}

std::int64_t Rand::Intn(std::int64_t n) {
  if (n <= 0) common::Panic("invalid argument to Intn");
  return static_cast<std::int64_t>(Uint64n(static_cast<std::uint64_t>(n)));
}

double Rand::Float64() {
  for (;;) {
    // Integers below 2^53 are exact in a double, so this is k / 2^53 with k at most 2^53 - 1.
    const double f = static_cast<double>(Uint64n(std::uint64_t{1} << 53)) * 0x1p-53;
    if (f != 1.0) return f;
  }
}

float Rand::Float32() {
  for (;;) {
    // Rounding to float can reach 1.0f; for example, 1 - 2^-53 rounds up to 1.0f. Such values are
    // drawn again.
    const float f = static_cast<float>(Float64());
    if (f != 1.0f) return f;
  }
}

namespace {

// Ziggurat tables for the standard normal distribution (Marsaglia and Tsang, 128 layers), built
// once on first use.
struct NormTables {
  // kR is the right edge of the base layer, and draws beyond it take the tail branch. kV is the
  // area that each layer keeps.
  static constexpr double kR = 3.442619855899;
  static constexpr double kV = 9.91256303526217e-3;
  std::uint32_t k[128];
  double w[128];
  double f[128];

  // Builds the layers from the outside in: each step derives the next lower edge dn from the
  // previous edge. k[i] is an edge ratio scaled by 2^31, so that the rectangle test compares
  // integers. w[i] maps a signed 32-bit integer to x, and f[i] is the density at the edge.
  NormTables() {
    constexpr double m1 = 2147483648.0;  // 2^31
    double dn = kR, tn = dn;
    const double q = kV / std::exp(-0.5 * dn * dn);
    k[0] = static_cast<std::uint32_t>((dn / q) * m1);
    // Stays 0, because the loop writes only k[2]..k[127]. As a result, layer 1 never accepts in
    // the rectangle test and always goes to the wedge test.
    k[1] = 0;
    w[0] = q / m1;
    w[127] = dn / m1;
    f[0] = 1.0;
    f[127] = std::exp(-0.5 * dn * dn);
    for (int i = 126; i >= 1; --i) {
      dn = std::sqrt(-2.0 * std::log(kV / dn + std::exp(-0.5 * dn * dn)));
      k[i + 1] = static_cast<std::uint32_t>((dn / tn) * m1);
      tn = dn;
      f[i] = std::exp(-0.5 * dn * dn);
      w[i] = dn / m1;
    }
  }
};

const NormTables& Norm() {
  // A function-local static, so the tables are built once, and the initialisation is thread-safe.
  static const NormTables tables;
  return tables;
}

}  // namespace

double Rand::NormFloat64() {
  const NormTables& t = Norm();
  for (;;) {
    // One draw supplies both parts: the low 32 bits give a signed j, and bits 32..38 give the
    // layer i.
    const std::uint64_t u = Uint64();
    const std::int32_t j = static_cast<std::int32_t>(static_cast<std::uint32_t>(u));  // signed
    const std::uint32_t i = static_cast<std::uint32_t>(u >> 32) & 0x7F;
    const double x = static_cast<double>(j) * t.w[i];
    // The magnitude is computed in 64 bits, because negating the smallest int32 overflows in 32
    // bits.
    const std::uint32_t abs_j = j < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(j))
                                      : static_cast<std::uint32_t>(j);
    if (abs_j < t.k[i]) return x;  // inside the rectangle of layer i
    if (i == 0) {
      // The tail beyond kR.
      double xt, y;
      // Exponential rejection sampling of the part beyond kR.
      do {
        xt = -std::log(Float64()) / NormTables::kR;
        y = -std::log(Float64());
      } while (y + y < xt * xt);
      return j > 0 ? NormTables::kR + xt : -NormTables::kR - xt;
    }
    // Wedge test: a uniform height between f[i] and f[i-1] is accepted when it lies under the
    // density. Otherwise the loop starts over with a fresh draw.
    if (t.f[i] + Float64() * (t.f[i - 1] - t.f[i]) < std::exp(-0.5 * x * x)) return x;
  }
}

// Inside-out shuffle: i goes to a random slot j <= i, and the old m[j] moves to slot i. With n =
// 2, j = 0 gives [1, 0] and j = 1 gives [0, 1].
std::vector<std::int64_t> Rand::Perm(std::int64_t n) {
  if (n < 0) common::Panic("invalid argument to Perm");
  std::vector<std::int64_t> m(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t j = Intn(i + 1);
    m[i] = m[j];
    m[j] = i;
  }
  return m;
}

std::size_t Rand::Read(std::span<std::uint8_t> bytes) {
  // read_pos_ counts the bytes still unread in read_val_; a new draw is made only when it reaches
  // 0.
  for (std::uint8_t& b : bytes) {
    if (read_pos_ == 0) {
      read_val_ = Uint64();
      read_pos_ = 8;
    }
    b = static_cast<std::uint8_t>(read_val_);
    read_val_ >>= 8;
    --read_pos_;
  }
  return bytes.size();
}

void Rand::Shuffle(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& swap) {
  if (n < 0) common::Panic("invalid argument to Shuffle");
  // Fisher–Yates from the end. For n of 0 or 1, swap is never called.
  for (std::int64_t i = n - 1; i > 0; --i) swap(i, Int63n(i + 1));
}

namespace {

// The process-wide generator: both state words 1, never reseeded.
struct Global {
  // Guards every draw made through Float<T>.
  std::mutex mu;
  Rand r{PCGSource(1, 1)};
};

Global& GlobalRand() {
  static Global g;
  return g;
}

}  // namespace

// Each call takes the lock for a single draw, so concurrent callers receive distinct consecutive
// outputs.
template <>
double Float<double>() {
  Global& g = GlobalRand();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.r.Float64();
}

template <>
float Float<float>() {
  Global& g = GlobalRand();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.r.Float32();
}

LockedRand::LockedRand(std::uint64_t seed) { r_.Seed(seed); }

// The lock_guard lives in the function's scope, so the mutex is held until expr has been evaluated
// and returned. The macro expands to two statements, which is why it serves only as a whole
// function body.
#define LOCKED(expr)                     \
  std::lock_guard<std::mutex> lock(lk_); \
  return expr

void LockedRand::Seed(std::uint64_t seed) { LOCKED(r_.Seed(seed)); }
// Both draws are made under one lock, so no other call can come between them, and first is always
// the earlier output.
std::pair<std::int64_t, std::int64_t> LockedRand::TwoInt63() {
  std::lock_guard<std::mutex> lock(lk_);
  const std::int64_t first = r_.Int63();
  const std::int64_t second = r_.Int63();
  return {first, second};
}
std::int64_t LockedRand::Int63() { LOCKED(r_.Int63()); }
std::uint32_t LockedRand::Uint32() { LOCKED(r_.Uint32()); }
std::uint64_t LockedRand::Uint64() { LOCKED(r_.Uint64()); }
std::uint64_t LockedRand::Uint64n(std::uint64_t n) { LOCKED(r_.Uint64n(n)); }
std::int32_t LockedRand::Int31() { LOCKED(r_.Int31()); }
std::int64_t LockedRand::Int() { LOCKED(r_.Int()); }
std::int64_t LockedRand::Int63n(std::int64_t n) { LOCKED(r_.Int63n(n)); }
std::int32_t LockedRand::Int31n(std::int32_t n) { LOCKED(r_.Int31n(n)); }
std::int64_t LockedRand::Intn(std::int64_t n) { LOCKED(r_.Intn(n)); }
double LockedRand::NormFloat64() { LOCKED(r_.NormFloat64()); }
float LockedRand::Float32() { LOCKED(r_.Float32()); }
double LockedRand::Float64() { LOCKED(r_.Float64()); }
std::vector<std::int64_t> LockedRand::Perm(std::int64_t n) { LOCKED(r_.Perm(n)); }
std::size_t LockedRand::Read(std::span<std::uint8_t> bytes) { LOCKED(r_.Read(bytes)); }
void LockedRand::Shuffle(std::int64_t n,
                         const std::function<void(std::int64_t, std::int64_t)>& swap) {
  LOCKED(r_.Shuffle(n, swap));
}

#undef LOCKED

std::unique_ptr<LockedRand> NewLockedRand(std::uint64_t seed) {
  return std::make_unique<LockedRand>(seed);
}

}  // namespace mirel::mat::rand
