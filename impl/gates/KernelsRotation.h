#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "impl/plan/RotationKQ.h"
#include "impl/state/AmplitudeBlock.h"

namespace orbitra::kernels {

template <std::size_t K>
inline void RotateSlots(__m256d* x, const __m256d* t) {
  constexpr std::size_t nb = std::size_t{1} << K;
#pragma GCC unroll 4
  for (std::size_t j = 0; j < K; ++j)
#pragma GCC unroll 16
    for (std::size_t c = 0; c < nb; ++c)
      if (((c >> j) & 1) == 0) {
        const std::size_t c1 = c | (std::size_t{1} << j);
        const __m256d x0 = x[c], x1 = x[c1];
        x[c] = _mm256_fnmadd_pd(t[j], x1, x0);
        x[c1] = _mm256_fmadd_pd(t[j], x0, x1);
      }
}

// What a lane group does inside each slot, with its constants in registers.
struct LaneOps {
  __m256d t0, t1;  // (-t, t, -t, t) and (-t, -t, t, t)
  __m256i in, out;
  __m256d swap;
};

inline __m256d MoveLanes(__m256d x, __m256i idx) {
  return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(x), idx));
}

template <bool In>
inline __m256d LanesBefore(__m256d x, const LaneOps& o) {
  if constexpr (In) x = MoveLanes(x, o.in);
  x = _mm256_fmadd_pd(o.t0, _mm256_permute_pd(x, 0b0101), x);
  return _mm256_fmadd_pd(o.t1, _mm256_permute2f128_pd(x, x, 1), x);
}

// One group of 2^K blocks at base. Up to two qubits the real and imaginary
// parts go through together; with three, one part at a time keeps the group
// in registers. (Four qubits, sixteen registers of one part, spilled and ran
// 1.6 times slower per rotation than two or three.) L: bit 0 lane group,
// bit 1 lanes moved before, bit 2 after, bit 3 lane-controlled swaps across
// slot bit 0, bit 4 across slot bit 1.
template <std::size_t K, unsigned L>
inline void RotationGroup(const std::size_t* load, const std::size_t* store, const __m256d* t, const LaneOps& o,
                          AmplitudeBlock* base) {
  constexpr std::size_t nb = std::size_t{1} << K;
  constexpr bool lanes = L & 1, out = L & 4, swaps = (L & 24) != 0;
  constexpr std::size_t swap_bit = (L & 16) ? 1 : 0;
  auto part = [&](__m256d* x) {
    if constexpr (lanes)
      for (std::size_t c = 0; c < nb; ++c) x[c] = LanesBefore<(L & 2) != 0>(x[c], o);
    RotateSlots<K>(x, t);
    if constexpr (out)
      for (std::size_t c = 0; c < nb; ++c) x[c] = MoveLanes(x[c], o.out);
    if constexpr (swaps && K > 0)
      for (std::size_t c = 0; c < nb; ++c)
        if (((c >> swap_bit) & 1) == 0) {
          const std::size_t c1 = c | (std::size_t{1} << swap_bit);
          const __m256d a = x[c], b = x[c1];
          x[c] = _mm256_blendv_pd(a, b, o.swap);
          x[c1] = _mm256_blendv_pd(b, a, o.swap);
        }
  };
  if constexpr (K <= 2) {
    __m256d re[nb], im[nb];
#pragma GCC unroll 4
    for (std::size_t c = 0; c < nb; ++c) {
      re[c] = _mm256_load_pd(base[load[c]].re);
      im[c] = _mm256_load_pd(base[load[c]].im);
    }
    part(re);
    part(im);
#pragma GCC unroll 4
    for (std::size_t c = 0; c < nb; ++c) {
      _mm256_store_pd(base[store[c]].re, re[c]);
      _mm256_store_pd(base[store[c]].im, im[c]);
    }
  } else {
    __m256d x[nb];
#pragma GCC unroll 16
    for (std::size_t c = 0; c < nb; ++c) x[c] = _mm256_load_pd(base[load[c]].re);
    part(x);
#pragma GCC unroll 16
    for (std::size_t c = 0; c < nb; ++c) _mm256_store_pd(base[store[c]].re, x[c]);
#pragma GCC unroll 16
    for (std::size_t c = 0; c < nb; ++c) x[c] = _mm256_load_pd(base[load[c]].im);
    part(x);
#pragma GCC unroll 16
    for (std::size_t c = 0; c < nb; ++c) _mm256_store_pd(base[store[c]].im, x[c]);
  }
}

}  // namespace orbitra::kernels
