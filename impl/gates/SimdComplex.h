#pragma once

#include <immintrin.h>

#include "impl/state/AmplitudeBlock.h"

namespace orbitra::simd {

// Four complex numbers in split form, as one AmplitudeBlock holds them.
struct Cv {
  __m256d re;
  __m256d im;
};

inline Cv Load(const AmplitudeBlock& b) {
  return {_mm256_load_pd(b.re), _mm256_load_pd(b.im)};
}
inline void Store(AmplitudeBlock& b, Cv v) {
  _mm256_store_pd(b.re, v.re);
  _mm256_store_pd(b.im, v.im);
}
inline Cv LoadPair(const double* re, const double* im) {
  return {_mm256_load_pd(re), _mm256_load_pd(im)};
}

// e*z lane-wise; each part is one fused op of the first product with the
// rounded second one, so scalar and vector kernels round alike.
inline Cv Mul(__m256d er, __m256d ei, Cv z) {
  return {_mm256_fmsub_pd(er, z.re, _mm256_mul_pd(ei, z.im)), _mm256_fmadd_pd(er, z.im, _mm256_mul_pd(ei, z.re))};
}
inline Cv Mul(Cv e, Cv z) {
  return Mul(e.re, e.im, z);
}
inline Cv Add(Cv a, Cv b) {
  return {_mm256_add_pd(a.re, b.re), _mm256_add_pd(a.im, b.im)};
}
inline Cv Sub(Cv a, Cv b) {
  return {_mm256_sub_pd(a.re, b.re), _mm256_sub_pd(a.im, b.im)};
}
inline Cv Scale(__m256d s, Cv z) {
  return {_mm256_mul_pd(s, z.re), _mm256_mul_pd(s, z.im)};
}
// r*z + s*w with real per-lane r and s.
inline Cv RealCombine(__m256d r, Cv z, __m256d s, Cv w) {
  return {_mm256_fmadd_pd(r, z.re, _mm256_mul_pd(s, w.re)), _mm256_fmadd_pd(r, z.im, _mm256_mul_pd(s, w.im))};
}
// r*z + i*s*w with real per-lane r and s.
inline Cv RealPlusImag(__m256d r, Cv z, __m256d s, Cv w) {
  return {_mm256_fmsub_pd(r, z.re, _mm256_mul_pd(s, w.im)), _mm256_fmadd_pd(r, z.im, _mm256_mul_pd(s, w.re))};
}

// Lane permutations: lane l takes lane l^1, l^2, l^3.
inline __m256d SwapPairs(__m256d v) {
  return _mm256_permute_pd(v, 0b0101);
}
inline __m256d SwapHalves(__m256d v) {
  return _mm256_permute2f128_pd(v, v, 0x01);
}
inline __m256d Reverse(__m256d v) {
  return _mm256_permute4x64_pd(v, 0x1B);
}
inline Cv SwapPairs(Cv z) {
  return {SwapPairs(z.re), SwapPairs(z.im)};
}
inline Cv SwapHalves(Cv z) {
  return {SwapHalves(z.re), SwapHalves(z.im)};
}
inline Cv Reverse(Cv z) {
  return {Reverse(z.re), Reverse(z.im)};
}

// Sign mask with the sign bit set in the lanes whose bit of Lanes is 1.
template <int Lanes>
inline __m256d SignMask() {
  return _mm256_set_pd((Lanes & 8) ? -0.0 : 0.0, (Lanes & 4) ? -0.0 : 0.0, (Lanes & 2) ? -0.0 : 0.0,
                       (Lanes & 1) ? -0.0 : 0.0);
}
inline __m256d Flip(__m256d v, __m256d mask) {
  return _mm256_xor_pd(v, mask);
}
inline Cv Flip(Cv z, __m256d mask) {
  return {Flip(z.re, mask), Flip(z.im, mask)};
}
inline Cv Neg(Cv z) {
  return Flip(z, _mm256_set1_pd(-0.0));
}

}  // namespace orbitra::simd
