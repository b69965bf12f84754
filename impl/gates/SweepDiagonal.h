#pragma once

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <vector>

#include "impl/gates/KernelsKQ.h"
#include "impl/gates/SimdComplex.h"
#include "impl/gates/SweepKQ.h"
#include "impl/plan/DiagonalKQ.h"
#include "impl/plan/PhaseMaskKQ.h"
#include "impl/state/AmplitudeBlock.h"
#include "support/ParallelFor.h"

namespace orbitra::kernels {

// d holds blocks [first, first + nblocks) of the state; first is a multiple
// of nblocks (a whole state or one chunk of it).
inline void SweepDiagonal(const DiagonalKQ& g, AmplitudeBlock* d, std::size_t nblocks, std::size_t first = 0) {
  if (nblocks == 0) return;
  const AmplitudeBlock* t = g.table.data();
  if (g.pos.empty()) {
    const simd::Cv f = simd::Load(t[0]);
    ParallelFor(nblocks, kGrainBlocks, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) simd::Store(d[k], simd::Mul(f, simd::Load(d[k])));
    });
    return;
  }
  // Low bits of the block index through a table, high bits once per run.
  std::size_t low_bits = 0;
  while (low_bits < 10 && (std::size_t{2} << low_bits) <= nblocks) ++low_bits;
  const std::size_t run = std::size_t{1} << low_bits;
  std::vector<std::size_t> low(run);
  for (std::size_t j = 0; j < run; ++j) low[j] = g.Combination(j, 0, low_bits);
  const std::size_t* lo = low.data();
  ParallelFor(nblocks / run, std::max<std::size_t>(1, kGrainBlocks / run), [&](std::size_t begin, std::size_t end) {
    for (std::size_t o = begin; o < end; ++o) {
      const std::size_t k0 = o << low_bits;
      const std::size_t hi = g.Combination(first + k0, low_bits, 64);
      AmplitudeBlock* blk = d + k0;
      for (std::size_t j = 0; j < run; ++j)
        simd::Store(blk[j], simd::Mul(simd::Load(t[lo[j] | hi]), simd::Load(blk[j])));
    }
  });
}

// d holds blocks [first, first + nblocks) of the state, first a multiple of
// nblocks (a power of two): mask bits above the chunk select whole chunks.
inline void SweepPhaseMask(const PhaseMaskKQ& g, AmplitudeBlock* d, std::size_t nblocks, std::size_t first = 0) {
  const std::size_t above = g.block_mask & ~(nblocks - 1);
  if ((first & above) != above) return;
  const std::size_t bm = g.block_mask & (nblocks - 1);
  std::size_t npos = 0;
  while (npos < g.pos.size() && g.pos[npos] < 64 && (std::size_t{1} << g.pos[npos]) < nblocks) ++npos;
  const std::size_t selected = nblocks >> npos;
  if (selected == 0) return;
  const std::size_t run = npos == 0 ? selected : std::size_t{1} << g.pos[0];
  const __m256d er = _mm256_set1_pd(g.re), ei = _mm256_set1_pd(g.im), lanes = _mm256_load_pd(g.lanes);
  const std::size_t* pos = g.pos.data();
  ParallelFor(selected, kGrainBlocks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end;) {
      const std::size_t k = InsertZeros(i, pos, npos) | bm;
      const std::size_t len = std::min(end - i, run - (i & (run - 1)));
      for (std::size_t t = 0; t < len; ++t) {
        const simd::Cv z = simd::Load(d[k + t]), p = simd::Mul(er, ei, z);
        simd::Store(d[k + t], {_mm256_blendv_pd(z.re, p.re, lanes), _mm256_blendv_pd(z.im, p.im, lanes)});
      }
      i += len;
    }
  });
}

}  // namespace orbitra::kernels
