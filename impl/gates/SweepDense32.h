#pragma once

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <vector>

#include "impl/gates/DenseKQ32.h"
#include "impl/gates/Prefetch.h"
#include "impl/gates/SimdComplexF.h"
#include "impl/state/FloatBlock.h"
#include "impl/state/ParallelBases.h"
#include "impl/state/SweepGrain.h"
#include "support/ParallelFor.h"

namespace orbitra::kernels {

// One group of 2^H blocks at offsets[c] with P lane permutations each: all
// sources are read and permuted before any destination is written; outputs
// go four at a time so the sums are not one chain of dependent fused ops.
template <std::size_t H, std::size_t P>
inline void DenseGroup32(const FloatBlock* coef, const __m256i* lanes, FloatBlock* d, const std::size_t* off) {
  constexpr std::size_t nb = std::size_t{1} << H, J = nb * P, T = nb < 4 ? nb : 4;
  simd32::Cv xs[J];
#pragma GCC unroll 32
  for (std::size_t c = 0; c < nb; ++c) {
    const simd32::Cv z = simd32::Load(d[off[c]]);
    xs[c * P] = z;
    for (std::size_t k = 1; k < P; ++k) xs[c * P + k] = simd32::Permute(z, lanes[k]);
  }
  for (std::size_t r0 = 0; r0 < nb; r0 += T) {
    simd32::Cv acc[T];
    for (std::size_t t = 0; t < T; ++t) acc[t] = simd32::Zero();
#pragma GCC unroll 16
    for (std::size_t j = 0; j < J; ++j)
#pragma GCC unroll 4
      for (std::size_t t = 0; t < T; ++t) acc[t] = simd32::MulAdd(coef[(r0 + t) * J + j], xs[j], acc[t]);
    for (std::size_t t = 0; t < T; ++t) simd32::Store(d[off[r0 + t]], acc[t]);
  }
}

template <std::size_t H, std::size_t P>
void SweepDense32H(const DenseKQ32& m, FloatBlock* d, std::size_t nblocks) {
  constexpr std::size_t nb = std::size_t{1} << H;
  std::size_t off[nb];
  for (std::size_t c = 0; c < nb; ++c) off[c] = m.offsets[c];
  __m256i lanes[P];
  for (std::size_t k = 0; k < P; ++k) lanes[k] = simd32::XorLanes(m.perms[k]);
  const std::size_t* pos = m.pos.data();
  const FloatBlock* coef = m.coef.data();
  ParallelFor(nblocks >> H, std::max<std::size_t>(1, kGrainBlocks >> H), [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      FloatBlock* base = d + InsertZeros(g, pos, H);
      for (std::size_t c = 0; c < nb; ++c) PrefetchAhead<4096>(base + off[c]);
      DenseGroup32<H, P>(coef, lanes, base, off);
    }
  });
}

// Any width and controls: gathers the 2^m amplitudes of each group,
// multiplies in double, scatters.
inline void SweepDense32Scalar(const DenseKQ32& m, FloatBlock* d, std::size_t nblocks) {
  const std::size_t w = m.qubits.size(), dim = std::size_t{1} << w;
  std::vector<std::size_t> sorted(m.qubits);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return;
  std::vector<std::size_t> off(dim, 0);
  for (std::size_t c = 0; c < dim; ++c)
    for (std::size_t j = 0; j < w; ++j)
      if ((c >> j) & 1) off[c] |= std::size_t{1} << m.qubits[j];
  const std::size_t groups = (nblocks * 8) >> w;
  ParallelFor(groups, std::max<std::size_t>(1, (kGrainBlocks * 8) >> w), [&](std::size_t begin, std::size_t end) {
    std::vector<std::complex<double>> x(dim);
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t base = InsertZeros(g, sorted.data(), w);
      if ((base & m.control_mask) != m.control_mask) continue;
      for (std::size_t c = 0; c < dim; ++c) {
        const std::size_t a = base + off[c];
        x[c] = {d[a >> 3].re[a & 7], d[a >> 3].im[a & 7]};
      }
      for (std::size_t r = 0; r < dim; ++r) {
        std::complex<double> acc = 0.0;
        for (std::size_t c = 0; c < dim; ++c) acc += m.rows[r * dim + c] * x[c];
        const std::size_t a = base + off[r];
        d[a >> 3].re[a & 7] = static_cast<float>(acc.real());
        d[a >> 3].im[a & 7] = static_cast<float>(acc.imag());
      }
    }
  });
}

// Block-level targets and lane permutations never exceed kMaxCompiled
// qubits together, so only those groups are compiled.
template <std::size_t H, std::size_t P>
constexpr bool kFits = (std::size_t{1} << H) * P <= (std::size_t{1} << DenseKQ32::kMaxCompiled);

template <std::size_t P>
void SweepDense32P(const DenseKQ32& m, FloatBlock* d, std::size_t nblocks) {
  switch (m.h) {
    case 0:
      return SweepDense32H<0, P>(m, d, nblocks);
    case 1:
      return SweepDense32H<1, P>(m, d, nblocks);
    case 2:
      return SweepDense32H<2, P>(m, d, nblocks);
    case 3:
      if constexpr (kFits<3, P>) return SweepDense32H<3, P>(m, d, nblocks);
      break;
    case 4:
      if constexpr (kFits<4, P>) return SweepDense32H<4, P>(m, d, nblocks);
      break;
    case 5:
      if constexpr (kFits<5, P>) return SweepDense32H<5, P>(m, d, nblocks);
      break;
  }
  SweepDense32Scalar(m, d, nblocks);
}

// Applies the matrix to a state (or a chunk of one) of nblocks blocks that
// holds every qubit of the matrix.
inline void SweepDense32(const DenseKQ32& m, FloatBlock* d, std::size_t nblocks) {
  if (!m.Compiled() || (nblocks >> m.h) == 0) return SweepDense32Scalar(m, d, nblocks);
  switch (m.perms.size()) {
    case 1:
      return SweepDense32P<1>(m, d, nblocks);
    case 2:
      return SweepDense32P<2>(m, d, nblocks);
    case 4:
      return SweepDense32P<4>(m, d, nblocks);
    default:
      return SweepDense32P<8>(m, d, nblocks);
  }
}

}  // namespace orbitra::kernels
