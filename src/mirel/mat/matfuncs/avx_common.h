// 256-bit register helpers shared by the AVX kernel files. Include only from files compiled with
// -mavx (or higher); everything here has internal linkage so that no AVX-encoded copy of a helper
// can be picked by the linker for baseline code.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace mirel::mat::matfuncs {
namespace {

template <typename T>
struct Avx;

template <>
struct Avx<float> {
  using V = __m256;
  static constexpr std::size_t kLanes = 8;
  static V Zero() { return _mm256_setzero_ps(); }
  static V Set1(float c) { return _mm256_set1_ps(c); }
  static V LoadU(const float* p) { return _mm256_loadu_ps(p); }
  static void StoreU(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V Div(V a, V b) { return _mm256_div_ps(a, b); }
  // W_j = V_(j+4) + V_j, W_0 += t, then (W0 + W1) + (W2 + W3).
  static float Combine(V v, float t) {
    __m128 w = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
    w = _mm_add_ss(w, _mm_set_ss(t));
    const __m128 odd = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 pairs = _mm_add_ps(w, odd);
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
  }
};

template <>
struct Avx<double> {
  using V = __m256d;
  static constexpr std::size_t kLanes = 4;
  static V Zero() { return _mm256_setzero_pd(); }
  static V Set1(double c) { return _mm256_set1_pd(c); }
  static V LoadU(const double* p) { return _mm256_loadu_pd(p); }
  static void StoreU(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V Add(V a, V b) { return _mm256_add_pd(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V Div(V a, V b) { return _mm256_div_pd(a, b); }
  // W_j = V_(j+2) + V_j, W_0 += t, then W0 + W1.
  static double Combine(V v, double t) {
    __m128d w = _mm_add_pd(_mm256_extractf128_pd(v, 1), _mm256_castpd256_pd128(v));
    w = _mm_add_sd(w, _mm_set_sd(t));
    return _mm_cvtsd_f64(_mm_add_sd(w, _mm_unpackhi_pd(w, w)));
  }
};

struct AddOp {
  template <typename T>
  static T Scalar(T a, T b) {
    return a + b;
  }
  template <typename R>
  static typename R::V Vec(typename R::V a, typename R::V b) {
    return R::Add(a, b);
  }
};
struct SubOp {
  template <typename T>
  static T Scalar(T a, T b) {
    return a - b;
  }
  template <typename R>
  static typename R::V Vec(typename R::V a, typename R::V b) {
    return R::Sub(a, b);
  }
};
struct MulOp {
  template <typename T>
  static T Scalar(T a, T b) {
    return a * b;
  }
  template <typename R>
  static typename R::V Vec(typename R::V a, typename R::V b) {
    return R::Mul(a, b);
  }
};
struct DivOp {
  template <typename T>
  static T Scalar(T a, T b) {
    return a / b;
  }
  template <typename R>
  static typename R::V Vec(typename R::V a, typename R::V b) {
    return R::Div(a, b);
  }
};

}  // namespace
}  // namespace mirel::mat::matfuncs
