#pragma once

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "impl/gates/SimdComplexF.h"
#include "impl/plan/DiagonalWindowsKQ.h"
#include "impl/state/FloatBlock.h"
#include "impl/state/SweepGrain.h"
#include "support/AlignedAllocator.h"
#include "support/ParallelFor.h"

namespace orbitra::kernels {

// A planned diagonal of windows (impl/plan/DiagonalWindowsKQ.h) on
// single-precision blocks: its low table rounded once into eight-lane
// blocks, the windows' scalars kept in double.
struct DiagonalWindowsKQ32 {
  std::size_t low = 0;
  std::vector<FloatBlock, AlignedAllocator<FloatBlock>> table;  // 2^(low - 3) blocks
  std::vector<DiagonalWindowsKQ::Window> high;

  explicit DiagonalWindowsKQ32(const DiagonalWindowsKQ& k) : low(k.low), high(k.high) {
    // Runs of 2^(low - 1) amplitudes must hold whole blocks.
    if (low < 4) throw std::logic_error("diagonal windows on single precision need a low table of four qubits");
    table.resize(std::size_t{1} << (low - 3));
    for (std::size_t a = 0; a < (std::size_t{1} << low); ++a) {
      table[a >> 3].re[a & 7] = static_cast<float>(k.table[a >> 2].re[a & 3]);
      table[a >> 3].im[a & 7] = static_cast<float>(k.table[a >> 2].im[a & 3]);
    }
  }
};

// d holds blocks [first, first + nblocks) of the state.
inline void SweepDiagonalWindows32(const DiagonalWindowsKQ32& k, FloatBlock* d, std::size_t nblocks,
                                   std::size_t first = 0) {
  const std::size_t run_bits = k.low - 4;  // blocks per run, log 2
  const std::size_t run = std::size_t{1} << run_bits;
  ParallelFor(nblocks, kGrainBlocks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = first + begin; b < first + end;) {
      const std::size_t h = b >> run_bits;  // the state's index >> (low - 1)
      std::complex<double> s = 1.0;
      for (const DiagonalWindowsKQ::Window& w : k.high)
        s *= w.t[(h >> (w.start - (k.low - 1))) & ((std::size_t{1} << w.width) - 1)];
      const __m256 sr = _mm256_set1_ps(static_cast<float>(s.real())), si = _mm256_set1_ps(static_cast<float>(s.imag()));
      const FloatBlock* t = k.table.data() + ((h & 1) << run_bits) + (b & (run - 1));
      FloatBlock* z = d + (b - first);
      const std::size_t len = std::min(first + end, (h + 1) << run_bits) - b;
      for (std::size_t i = 0; i < len; ++i) {
        const simd32::Cv f = simd32::Mul(simd32::Cv{sr, si}, simd32::Load(t[i]));
        simd32::Store(z[i], simd32::Mul(f, simd32::Load(z[i])));
      }
      b += len;
    }
  });
}

}  // namespace orbitra::kernels
