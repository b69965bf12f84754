#pragma once

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <vector>

#include "impl/gates/KernelsKQ.h"
#include "impl/gates/SimdComplex.h"
#include "impl/gates/SweepKQ.h"
#include "impl/state/AmplitudeBlock.h"
#include "support/ParallelFor.h"

namespace orbitra::kernels {

// A diagonal over m qubits (bit j of the local index is qubits[j]) as one
// four-lane factor per combination of its block-level qubits. A sweep reads
// every block once and multiplies it by its factor: many diagonal gates cost
// one pass.
struct DiagonalKQ {
  std::vector<std::size_t> pos;  // block bit positions of the block-level qubits
  Blocks table;                  // factor of each combination of those bits

  DiagonalKQ(const std::vector<std::size_t>& qubits, const std::vector<std::complex<double>>& diag) {
    std::vector<std::size_t> lane_bit(qubits.size(), 0), block_bit(qubits.size(), 0);
    std::vector<bool> in_lane(qubits.size(), false);
    for (std::size_t j = 0; j < qubits.size(); ++j)
      if (qubits[j] < 2) {
        in_lane[j] = true;
        lane_bit[j] = qubits[j];
      } else {
        block_bit[j] = pos.size();
        pos.push_back(qubits[j] - 2);
      }
    table.resize(std::size_t{1} << pos.size());
    for (std::size_t b = 0; b < table.size(); ++b)
      for (std::size_t l = 0; l < 4; ++l) {
        std::size_t local = 0;
        for (std::size_t j = 0; j < qubits.size(); ++j) {
          const std::size_t bit = in_lane[j] ? (l >> lane_bit[j]) & 1 : (b >> block_bit[j]) & 1;
          local |= bit << j;
        }
        table[b].re[l] = diag[local].real();
        table[b].im[l] = diag[local].imag();
      }
  }

  // Combination index of block k's bits at pos, restricted to bits in [from, to).
  std::size_t Combination(std::size_t k, std::size_t from, std::size_t to) const {
    std::size_t c = 0;
    for (std::size_t j = 0; j < pos.size(); ++j)
      if (pos[j] >= from && pos[j] < to) c |= ((k >> pos[j]) & 1) << j;
    return c;
  }
};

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

// Multiplies by a phase the amplitudes whose bits in mask are all 1 and
// touches no block without such an amplitude (controlled phases, CZ, CCZ,
// Z, S, T).
struct PhaseMaskKQ {
  std::vector<std::size_t> pos;  // block bit positions of the mask, ascending
  std::size_t block_mask = 0;
  __m256d lanes;  // all ones in the lanes that take the phase
  double re, im;

  PhaseMaskKQ(std::size_t mask, std::complex<double> phase) : re(phase.real()), im(phase.imag()) {
    const std::size_t lane_mask = mask & 3;
    block_mask = mask >> 2;
    for (std::size_t p = 0; p < 62; ++p)
      if ((block_mask >> p) & 1) pos.push_back(p);
    double sel[4];
    for (std::size_t l = 0; l < 4; ++l) sel[l] = (l & lane_mask) == lane_mask ? -0.0 : 0.0;
    // The sign bit marks a selected lane for the blend.
    lanes = _mm256_loadu_pd(sel);
  }
};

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
  const __m256d er = _mm256_set1_pd(g.re), ei = _mm256_set1_pd(g.im), lanes = g.lanes;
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
