/*
 * Applies a planned batch of rotations (RotationKQ) to amplitude blocks. SweepRotation dispatches
 * on the count k of block-level rotated qubits, sending four and above to K = 4.
 * SweepRotationLanes turns the plan's lane flags into a compile-time form L. SweepRotationK then
 * runs the AVX-512 kernel for K and L when there is one; otherwise it runs RotationGroup on each
 * group of 2^K blocks, splitting the groups over the thread pool.
 */
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "impl/gates/Avx512Kernels.h"
#include "impl/gates/KernelsRotation.h"
#include "impl/gates/Prefetch.h"
#include "impl/gates/SweepKQ.h"
#include "impl/state/AmplitudeBlock.h"
#include "impl/state/ParallelBases.h"
#include "support/SimdPath.h"

namespace orbitra::kernels {

template <std::size_t K, unsigned L>
void SweepRotationK(const RotationKQ& r, AmplitudeBlock* d, std::size_t nblocks) {
  constexpr std::size_t nb = std::size_t{1} << K;
  if (simd::UseAvx512()) {
    // Static per instantiation: the kernel for this K and L is looked up once and reused by every
    // later call.
    static const avx512::RotationRange wide = avx512::RotationKernel(K, L);
    if (wide != nullptr)
      return ParallelFor(nblocks >> K, std::max<std::size_t>(1, kGrainBlocks >> K),
                         [&](std::size_t begin, std::size_t end) { wide(r, d, begin, end); });
  }
  ParallelFor(nblocks >> K, std::max<std::size_t>(1, kGrainBlocks >> K), [&](std::size_t begin, std::size_t end) {
    // Locals the kernel's stores cannot alias.
    std::size_t load[nb], store[nb], pos[K + 1];
    __m256d t[K + 1];
    for (std::size_t c = 0; c < nb; ++c) load[c] = r.load[c], store[c] = r.store[c];
    for (std::size_t j = 0; j < K; ++j) pos[j] = r.pos[j], t[j] = _mm256_set1_pd(r.t[j]);
    LaneOps o;
    const double a = r.lane_t[0], b = r.lane_t[1];
    o.t0 = _mm256_setr_pd(-a, a, -a, a);
    o.t1 = _mm256_setr_pd(-b, -b, b, b);
    o.in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.lane_in));
    o.out = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.lane_out));
    o.swap = _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.swap_lanes)));
    // Bases run contiguously up to the lowest rotated bit.
    const std::size_t run = K == 0 ? end : std::size_t{1} << pos[0];
    for (std::size_t g = begin; g < end;) {
      AmplitudeBlock* base = d + InsertZeros(g, pos, K);
      // A stretch stops at the end of its run or of the range: e.g. pos[0] = 3 gives runs of 8, so
      // g = 5 with end = 20 takes 3 groups, then 8, then 4.
      const std::size_t len = K == 0 ? end - g : std::min(run - (g & (run - 1)), end - g);
      for (std::size_t i = 0; i < len; ++i) {
        for (std::size_t c = 0; c < nb; ++c) PrefetchAhead<4096>(base + i + load[c]);
        RotationGroup<K, L>(load, store, t, o, base + i);
      }
      g += len;
    }
  });
}

template <std::size_t K, unsigned L = 0>
void SweepRotationLanes(const RotationKQ& r, AmplitudeBlock* d, std::size_t nblocks) {
  // Bit 1 marks lane rotations, bits 2 and 4 the lane permutations before and after, and 8 or 16
  // the lane-controlled swaps on slot bit 0 or 1; e.g. lane rotations with an out permutation give
  // 5.
  const unsigned want = (r.lanes ? 1u : 0u) | (r.lane_in_moves ? 2u : 0u) | (r.lane_out_moves ? 4u : 0u) |
                        (r.swaps ? (r.swap_bit == 1 ? 16u : 8u) : 0u);
  // Steps L up one instantiation at a time until it equals want, so all 32 forms get compiled; L =
  // 31 is invalid and throws.
  if constexpr (L + 1 < 32) {
    if (want != L) return SweepRotationLanes<K, L + 1>(r, d, nblocks);
  }
  // Only forms the plan makes are instantiated.
  constexpr bool valid = ((L & 1) || L == 0) && (K > 0 || (L & 24) == 0) && (K > 1 || (L & 16) == 0) &&
                         (K <= RotationKQ::kMaxLaneQubits || L == 0) && (L & 24) != 24;
  if constexpr (valid)
    SweepRotationK<K, L>(r, d, nblocks);
  else
    throw std::logic_error("rotation pass of a form the plan never makes");
}

// Applies the rotations to a state (or a chunk of one) of nblocks blocks
// that holds every qubit of r.
inline void SweepRotation(const RotationKQ& r, AmplitudeBlock* d, std::size_t nblocks) {
  switch (r.k) {
    case 0:
      return SweepRotationLanes<0>(r, d, nblocks);
    case 1:
      return SweepRotationLanes<1>(r, d, nblocks);
    case 2:
      return SweepRotationLanes<2>(r, d, nblocks);
    case 3:
      return SweepRotationLanes<3>(r, d, nblocks);
    default:
      return SweepRotationLanes<4>(r, d, nblocks);
  }
}

}  // namespace orbitra::kernels
