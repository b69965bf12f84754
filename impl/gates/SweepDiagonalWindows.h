/*
 * Multiplies every amplitude by a diagonal factor made of a table over the low index bits times
 * one factor per window of higher bits. Blocks are walked in runs of 2^(low - 3) blocks that share
 * every index bit from low - 1 up. The window product is formed once per run, scaled into each
 * block's table factor, then multiplied into the block.
 */
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <vector>

#include "impl/gates/KernelsKQ.h"
#include "impl/gates/SimdComplex.h"
#include "impl/gates/SweepKQ.h"
#include "impl/plan/DiagonalWindowsKQ.h"
#include "impl/state/AmplitudeBlock.h"
#include "support/ParallelFor.h"

namespace orbitra::kernels {

// d holds blocks [first, first + nblocks) of the state.
inline void SweepDiagonalWindows(const DiagonalWindowsKQ& k, AmplitudeBlock* d, std::size_t nblocks,
                                 std::size_t first = 0) {
  const std::size_t run_bits = k.low - 3;  // blocks per run, log 2
  const std::size_t run = std::size_t{1} << run_bits;
  ParallelFor(nblocks, kGrainBlocks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = first + begin; b < first + end;) {
      const std::size_t h = b >> run_bits;  // the state's index >> (low - 1)
      std::complex<double> s = 1.0;
      for (const DiagonalWindowsKQ::Window& w : k.high)
        s *= w.t[(h >> (w.start - (k.low - 1))) & ((std::size_t{1} << w.width) - 1)];
      const __m256d sr = _mm256_set1_pd(s.real()), si = _mm256_set1_pd(s.imag());
      // The table spans 2^low amplitudes. h & 1, which is bit low - 1, picks its half, and b &
      // (run - 1) picks the block within that half.
      const AmplitudeBlock* t = k.table.data() + ((h & 1) << run_bits) + (b & (run - 1));
      AmplitudeBlock* z = d + (b - first);
      // A run is cut at the chunk's end, so s is recomputed when the next run begins.
      const std::size_t len = std::min(first + end, (h + 1) << run_bits) - b;
      for (std::size_t i = 0; i < len; ++i) {
        const simd::Cv f = simd::Mul(sr, si, simd::Load(t[i]));
        simd::Store(z[i], simd::Mul(f, simd::Load(z[i])));
      }
      b += len;
    }
  });
}

}  // namespace orbitra::kernels
