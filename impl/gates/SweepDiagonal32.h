#pragma once

#include <algorithm>
#include <bit>
#include <complex>
#include <cstddef>
#include <vector>

#include "impl/gates/SimdComplexF.h"
#include "impl/state/FloatBlock.h"
#include "impl/state/ParallelBases.h"
#include "impl/state/SweepGrain.h"
#include "support/AlignedAllocator.h"
#include "support/ParallelFor.h"

namespace orbitra::kernels {

// A diagonal over m qubits (bit j of the local index is qubits[j]) on
// single-precision blocks: one eight-lane factor per combination of its
// block-level qubits, rounded once from the double diagonal.
struct DiagonalKQ32 {
  std::vector<std::size_t> pos;      // block bit positions of the block-level qubits, ascending
  std::vector<std::size_t> offsets;  // block offset of combination c
  std::vector<FloatBlock, AlignedAllocator<FloatBlock>> table;

  DiagonalKQ32(const std::vector<std::size_t>& qubits, const std::vector<std::complex<double>>& diag) {
    for (std::size_t q : qubits)
      if (q >= 3) pos.push_back(q - 3);
    std::sort(pos.begin(), pos.end());
    const std::size_t nb = std::size_t{1} << pos.size();
    offsets.assign(nb, 0);
    table.resize(nb);
    for (std::size_t c = 0; c < nb; ++c) {
      for (std::size_t j = 0; j < pos.size(); ++j)
        if ((c >> j) & 1) offsets[c] |= std::size_t{1} << pos[j];
      for (std::size_t l = 0; l < 8; ++l) {
        const std::size_t a = (offsets[c] << 3) | l;
        std::size_t local = 0;
        for (std::size_t j = 0; j < qubits.size(); ++j) local |= ((a >> qubits[j]) & 1) << j;
        table[c].re[l] = static_cast<float>(diag[local].real());
        table[c].im[l] = static_cast<float>(diag[local].imag());
      }
    }
  }
};

// Multiplies every block by its factor. d holds blocks [first, first +
// nblocks) of the state, nblocks a power of two: a chunk takes the
// diagonal whatever its qubits, picking each block's factor by the block's
// place in the state.
inline void SweepDiagonal32(const DiagonalKQ32& k, FloatBlock* d, std::size_t nblocks, std::size_t first = 0) {
  const std::size_t h = k.pos.size(), nb = std::size_t{1} << h;
  if (first != 0 || (h > 0 && (std::size_t{1} << k.pos.back()) >= nblocks)) {
    ParallelFor(nblocks, kGrainBlocks, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        std::size_t c = 0;
        for (std::size_t j = 0; j < h; ++j) c |= (((first + b) >> k.pos[j]) & 1) << j;
        simd32::Store(d[b], simd32::Mul(k.table[c], simd32::Load(d[b])));
      }
    });
    return;
  }
  ParallelFor(nblocks >> h, std::max<std::size_t>(1, kGrainBlocks >> h), [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      FloatBlock* base = d + InsertZeros(g, k.pos.data(), h);
      for (std::size_t c = 0; c < nb; ++c) {
        FloatBlock& b = base[k.offsets[c]];
        simd32::Store(b, simd32::Mul(k.table[c], simd32::Load(b)));
      }
    }
  });
}

// Multiplies by a phase the amplitudes whose bits in mask are all 1,
// touching only the blocks that hold such amplitudes (CZ, CCZ, S, T, R1 and
// their controlled forms). d holds blocks [first, first + nblocks) of the
// state, nblocks a power of two: bits of the mask above the chunk select
// whole chunks.
inline void SweepPhaseMask32(std::size_t mask, std::complex<double> phase, FloatBlock* d, std::size_t nblocks,
                             std::size_t first = 0) {
  const std::size_t outside = (mask >> 3) & ~(nblocks - 1);
  if ((first & outside) != outside) return;
  const std::size_t block_mask = (mask >> 3) & (nblocks - 1), lane_mask = mask & 7;
  std::vector<std::size_t> pos;
  for (std::size_t p = 0; p < 61; ++p)
    if ((block_mask >> p) & 1) pos.push_back(p);
  alignas(32) FloatBlock factor;
  for (std::size_t l = 0; l < 8; ++l) {
    const bool on = (l & lane_mask) == lane_mask;
    factor.re[l] = on ? static_cast<float>(phase.real()) : 1.0f;
    factor.im[l] = on ? static_cast<float>(phase.imag()) : 0.0f;
  }
  const std::size_t h = pos.size();
  if ((nblocks >> h) == 0) return;
  ParallelFor(nblocks >> h, kGrainBlocks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      FloatBlock& b = d[InsertZeros(g, pos.data(), h) | block_mask];
      simd32::Store(b, simd32::Mul(factor, simd32::Load(b)));
    }
  });
}

}  // namespace orbitra::kernels
