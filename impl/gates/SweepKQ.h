/*
 * Applies a planned dense matrix (DenseKQ) to amplitude blocks. SweepDense picks the path: the
 * scalar gather, multiply and scatter form when the matrix has no compiled kernel, carries
 * controls, or the state holds less than one group. Otherwise it picks a real or complex template
 * keyed on the plan's lane flag and block-target count h. SweepDenseH then runs either the AVX-512
 * kernel (when the lanes are untouched and one exists for H and Real) or DenseGroup on each group
 * of 2^H blocks, splitting the groups over the thread pool.
 */
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <vector>

#include "impl/gates/Avx512Kernels.h"
#include "impl/gates/KernelsKQ.h"
#include "impl/gates/Prefetch.h"
#include "impl/state/AmplitudeBlock.h"
#include "impl/state/SweepGrain.h"
#include "support/ParallelFor.h"
#include "support/SimdPath.h"

namespace orbitra::kernels {

template <std::size_t H, bool Lanes, bool Real>
void SweepDenseH(const DenseKQ& m, AmplitudeBlock* d, std::size_t nblocks) {
  constexpr std::size_t nb = std::size_t{1} << H;
  std::size_t off[nb];
  for (std::size_t c = 0; c < nb; ++c) off[c] = m.offsets[c];
  const std::size_t* pos = m.pos.data();
  const AmplitudeBlock* coef = m.coef.data();
  const double* broadcast = m.broadcast.data();
  // Each group is 2^H blocks, one per combination of target bits; e.g. H = 2 over 64 blocks gives
  // 16 groups.
  const std::size_t groups = nblocks >> H;
  if constexpr (!Lanes)
    if (simd::UseAvx512()) {
      // Static per instantiation: the kernel for this H and Real is looked up once and reused by
      // every later call.
      static const avx512::DenseRange wide = avx512::DenseKernel(H, Real);
      if (wide != nullptr)
        return ParallelFor(groups, std::max<std::size_t>(1, kGrainBlocks >> H),
                           [&](std::size_t begin, std::size_t end) { wide(pos, off, broadcast, d, begin, end); });
    }
  ParallelFor(groups, std::max<std::size_t>(1, kGrainBlocks >> H), [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      AmplitudeBlock* base = d + InsertZeros(g, pos, H);
      for (std::size_t c = 0; c < nb; ++c) PrefetchAhead<4096>(base + off[c]);
      DenseGroup<H, Lanes, Real>(coef, broadcast, base, off);
    }
  });
}

// Any width: gathers the 2^m amplitudes of each group, multiplies, scatters.
inline void SweepDenseScalar(const DenseKQ& m, AmplitudeBlock* d, std::size_t nblocks) {
  const std::size_t w = m.qubits.size(), dim = std::size_t{1} << w;
  std::vector<std::size_t> sorted(m.qubits);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::size_t> off(dim, 0);
  // off follows the given qubit order, so bit j of c is qubits[j] as in rows; e.g. qubits {5, 2}
  // give off[1] = 32 and off[2] = 4.
  for (std::size_t c = 0; c < dim; ++c)
    for (std::size_t j = 0; j < w; ++j)
      if ((c >> j) & 1) off[c] |= std::size_t{1} << m.qubits[j];
  // Four amplitudes per block and 2^w per group: e.g. 8 blocks with w = 3 give 32 amplitudes in 4
  // groups.
  const std::size_t groups = (nblocks * 4) >> w;
  ParallelFor(groups, std::max<std::size_t>(1, (kGrainBlocks * 4) >> w), [&](std::size_t begin, std::size_t end) {
    // One scratch vector per task, reused by all of its groups.
    std::vector<std::complex<double>> x(dim);
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t base = InsertZeros(g, sorted.data(), w);
      if ((base & m.control_mask) != m.control_mask) continue;
      for (std::size_t c = 0; c < dim; ++c) {
        const std::size_t a = base + off[c];
        x[c] = {d[a >> 2].re[a & 3], d[a >> 2].im[a & 3]};
      }
      // Results go straight back into d: every input was gathered into x first, so later rows
      // still multiply the old values.
      for (std::size_t r = 0; r < dim; ++r) {
        std::complex<double> acc = 0.0;
        for (std::size_t c = 0; c < dim; ++c) acc += m.rows[r * dim + c] * x[c];
        const std::size_t a = base + off[r];
        d[a >> 2].re[a & 3] = acc.real();
        d[a >> 2].im[a & 3] = acc.imag();
      }
    }
  });
}

template <bool Real>
void SweepDenseAs(const DenseKQ& m, AmplitudeBlock* d, std::size_t nblocks) {
  if (m.lanes) {
    switch (m.h) {
      case 0:
        return SweepDenseH<0, true, Real>(m, d, nblocks);
      case 1:
        return SweepDenseH<1, true, Real>(m, d, nblocks);
      case 2:
        return SweepDenseH<2, true, Real>(m, d, nblocks);
      default:
        return SweepDenseH<3, true, Real>(m, d, nblocks);
    }
  }
  switch (m.h) {
    case 1:
      return SweepDenseH<1, false, Real>(m, d, nblocks);
    case 2:
      return SweepDenseH<2, false, Real>(m, d, nblocks);
    case 3:
      return SweepDenseH<3, false, Real>(m, d, nblocks);
    case 4:
      return SweepDenseH<4, false, Real>(m, d, nblocks);
    default:
      return SweepDenseH<5, false, Real>(m, d, nblocks);
  }
}

// Applies the matrix to a state (or a chunk of one) of nblocks blocks that
// holds every qubit of the matrix.
inline void SweepDense(const DenseKQ& m, AmplitudeBlock* d, std::size_t nblocks) {
  // Uncompiled widths, controlled matrices and states smaller than one group all take the scalar
  // form.
  if (!m.Compiled() || m.control_mask != 0 || (nblocks >> m.h) == 0) return SweepDenseScalar(m, d, nblocks);
  if (m.real) return SweepDenseAs<true>(m, d, nblocks);
  return SweepDenseAs<false>(m, d, nblocks);
}

}  // namespace orbitra::kernels
