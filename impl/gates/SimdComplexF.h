#pragma once

#include <immintrin.h>

#include "impl/state/FloatBlock.h"

namespace orbitra::simd32 {

// Eight complex floats in split form, as one FloatBlock holds them.
struct Cv {
  __m256 re;
  __m256 im;
};

inline Cv Load(const FloatBlock& b) {
  return {_mm256_load_ps(b.re), _mm256_load_ps(b.im)};
}
inline void Store(FloatBlock& b, Cv v) {
  _mm256_store_ps(b.re, v.re);
  _mm256_store_ps(b.im, v.im);
}
inline Cv Zero() {
  return {_mm256_setzero_ps(), _mm256_setzero_ps()};
}

// e*z lane-wise, rounded as the double kernels round: one fused op of the
// first product with the rounded second one.
inline Cv Mul(const FloatBlock& e, Cv z) {
  const __m256 er = _mm256_load_ps(e.re), ei = _mm256_load_ps(e.im);
  return {_mm256_fmsub_ps(er, z.re, _mm256_mul_ps(ei, z.im)), _mm256_fmadd_ps(er, z.im, _mm256_mul_ps(ei, z.re))};
}
inline Cv Mul(Cv e, Cv z) {
  return {_mm256_fmsub_ps(e.re, z.re, _mm256_mul_ps(e.im, z.im)),
          _mm256_fmadd_ps(e.re, z.im, _mm256_mul_ps(e.im, z.re))};
}
// acc + e*z with four fused ops; entries 0, +-1 and +-i keep it exact.
inline Cv MulAdd(const FloatBlock& e, Cv z, Cv acc) {
  const __m256 er = _mm256_load_ps(e.re), ei = _mm256_load_ps(e.im);
  acc.re = _mm256_fnmadd_ps(ei, z.im, _mm256_fmadd_ps(er, z.re, acc.re));
  acc.im = _mm256_fmadd_ps(ei, z.re, _mm256_fmadd_ps(er, z.im, acc.im));
  return acc;
}

// Lane l takes lane l ^ p: the partner of a lane across the in-block
// qubits set in p.
inline __m256i XorLanes(unsigned p) {
  const auto q = static_cast<int>(p);
  return _mm256_setr_epi32(0 ^ q, 1 ^ q, 2 ^ q, 3 ^ q, 4 ^ q, 5 ^ q, 6 ^ q, 7 ^ q);
}
inline Cv Permute(Cv z, __m256i lanes) {
  return {_mm256_permutevar8x32_ps(z.re, lanes), _mm256_permutevar8x32_ps(z.im, lanes)};
}

}  // namespace orbitra::simd32
