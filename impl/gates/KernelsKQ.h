#pragma once

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "impl/gates/SimdComplex.h"
#include "impl/plan/DenseKQ.h"
#include "impl/state/AmplitudeBlock.h"
#include "impl/state/ParallelBases.h"

namespace orbitra::kernels {

// acc + e*z lane-wise with four fused ops. With entries 0, +-1 and +-i every
// step is exact, so permutations (and their signed forms) stay exact.
inline simd::Cv MulAdd(const AmplitudeBlock& e, simd::Cv z, simd::Cv acc) {
  const __m256d er = _mm256_load_pd(e.re), ei = _mm256_load_pd(e.im);
  acc.re = _mm256_fnmadd_pd(ei, z.im, _mm256_fmadd_pd(er, z.re, acc.re));
  acc.im = _mm256_fmadd_pd(ei, z.re, _mm256_fmadd_pd(er, z.im, acc.im));
  return acc;
}

// One group of 2^H blocks at offsets[c]: all sources are read (and, with
// lane targets, permuted once) before any destination is written. Outputs
// go in tiles of up to four with four accumulators in flight, so the sums
// are not one long chain of dependent fused ops.
template <std::size_t H, bool Lanes, bool Real = false>
inline void DenseGroup(const AmplitudeBlock* coef, const double* broadcast, AmplitudeBlock* d, const std::size_t* off) {
  constexpr std::size_t nb = std::size_t{1} << H, J = Lanes ? 4 * nb : nb;
  constexpr std::size_t T = nb < 4 ? nb : 4, S = 4 / T;
  simd::Cv xs[J];
#pragma GCC unroll 32
  for (std::size_t c = 0; c < nb; ++c) {
    const simd::Cv z = simd::Load(d[off[c]]);
    if constexpr (Lanes) {
      xs[4 * c] = z;
      xs[4 * c + 1] = simd::SwapPairs(z);
      xs[4 * c + 2] = simd::SwapHalves(z);
      xs[4 * c + 3] = simd::Reverse(z);
    } else {
      xs[c] = z;
    }
  }
  for (std::size_t r0 = 0; r0 < nb; r0 += T) {
    simd::Cv acc[T][S];
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t u = 0; u < S; ++u) acc[t][u] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
        // Up to 16 sources the loop unrolls whole; beyond, unrolled code spills
        // and a rolled loop (accumulators in registers) ran twice as fast.
#pragma GCC unroll 16
    for (std::size_t j = 0; j < J; j += S)
#pragma GCC unroll 4
      for (std::size_t u = 0; u < S; ++u)
#pragma GCC unroll 4
        for (std::size_t t = 0; t < T; ++t) {
          simd::Cv& a = acc[t][u];
          const simd::Cv x = xs[j + u];
          if constexpr (Lanes && Real) {
            const __m256d er = _mm256_load_pd(coef[(r0 + t) * J + j + u].re);
            a.re = _mm256_fmadd_pd(er, x.re, a.re);
            a.im = _mm256_fmadd_pd(er, x.im, a.im);
          } else if constexpr (Lanes) {
            a = MulAdd(coef[(r0 + t) * J + j + u], x, a);
          } else if constexpr (Real) {
            const __m256d er = _mm256_broadcast_sd(broadcast + 2 * ((r0 + t) * J + j + u));
            a.re = _mm256_fmadd_pd(er, x.re, a.re);
            a.im = _mm256_fmadd_pd(er, x.im, a.im);
          } else {
            const double* e = broadcast + 2 * ((r0 + t) * J + j + u);
            const __m256d er = _mm256_broadcast_sd(e), ei = _mm256_broadcast_sd(e + 1);
            a.re = _mm256_fnmadd_pd(ei, x.im, _mm256_fmadd_pd(er, x.re, a.re));
            a.im = _mm256_fmadd_pd(ei, x.re, _mm256_fmadd_pd(er, x.im, a.im));
          }
        }
    for (std::size_t t = 0; t < T; ++t) {
      simd::Cv sum = acc[t][0];
      for (std::size_t u = 1; u < S; ++u) sum = simd::Add(sum, acc[t][u]);
      simd::Store(d[off[r0 + t]], sum);
    }
  }
}

}  // namespace orbitra::kernels
