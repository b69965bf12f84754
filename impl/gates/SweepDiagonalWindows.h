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

// A diagonal over many qubits that is a product of factors on neighbouring
// qubits (a round of RZ, CZ and phases between two rounds of rotations), in
// one pass: a table over the low qubits [0, low) applied per block, times one
// scalar per run of 2^(low - 1) amplitudes, the product of tables over
// windows of the higher qubits. Windows overlap their neighbour by one qubit,
// so a factor on two neighbouring qubits always fits one.
struct DiagonalWindowsKQ {
  struct Window {
    std::size_t start = 0, width = 0;     // qubits [start, start + width)
    std::vector<std::complex<double>> t;  // entry per state of those qubits
  };
  std::size_t low = 0;  // qubits of the block table, at least 3
  Blocks table;         // 2^(low - 2) blocks
  std::vector<Window> high;

  // Eight qubits per window: the 20-layer random circuit on 20 qubits took
  // 92-97 ms against 100-108 ms with ten and 98-101 ms with six (one thread,
  // interleaved in one process).
  static constexpr std::size_t kWidth = 8;

  // The windows [start, end) for num_qubits >= 3 qubits, width >= 3.
  static std::vector<std::pair<std::size_t, std::size_t>> Windows(std::size_t num_qubits, std::size_t width = kWidth) {
    std::vector<std::pair<std::size_t, std::size_t>> w;
    std::size_t start = 0, end = std::min(width, num_qubits);
    w.emplace_back(start, end);
    while (end < num_qubits) {
      start = end - 1;
      end = std::min(num_qubits, start + width);
      w.emplace_back(start, end);
    }
    return w;
  }
};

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
      const AmplitudeBlock* t = k.table.data() + ((h & 1) << run_bits) + (b & (run - 1));
      AmplitudeBlock* z = d + (b - first);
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
