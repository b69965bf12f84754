#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "impl/gates/KernelsRotation.h"
#include "impl/gates/ParallelSweep.h"
#include "impl/gates/Prefetch.h"
#include "impl/gates/SweepKQ.h"
#include "impl/state/AmplitudeBlock.h"

namespace orbitra::kernels {

template <std::size_t K, unsigned F>
void SweepRotationK(const RotationKQ& r, AmplitudeBlock* d, std::size_t nblocks) {
  constexpr std::size_t nb = std::size_t{1} << K;
  ParallelFor(nblocks >> K, std::max<std::size_t>(1, kGrainBlocks >> K), [&](std::size_t begin, std::size_t end) {
    // Locals the kernel's stores cannot alias.
    std::size_t load[nb], store[nb], pos[K];
    __m256d t[K];
    for (std::size_t c = 0; c < nb; ++c) load[c] = r.load[c], store[c] = r.store[c];
    for (std::size_t j = 0; j < K; ++j) pos[j] = r.pos[j], t[j] = _mm256_set1_pd(r.t[j]);
    const std::size_t run = std::size_t{1} << pos[0];
    for (std::size_t g = begin; g < end;) {
      // Bases run contiguously up to the lowest rotated bit.
      AmplitudeBlock* base = d + InsertZeros(g, pos, K);
      const std::size_t len = std::min(run - (g & (run - 1)), end - g);
      for (std::size_t i = 0; i < len; ++i) {
        for (std::size_t c = 0; c < nb; ++c) PrefetchAhead<4096>(base + i + load[c]);
        RotationGroup<K, F>(load, store, t, base + i);
      }
      g += len;
    }
  });
}

template <std::size_t K, unsigned F = 0>
void SweepRotationForms(const RotationKQ& r, AmplitudeBlock* d, std::size_t nblocks) {
  if constexpr (F + 1 < (1u << K)) {
    if (r.forms != F) return SweepRotationForms<K, F + 1>(r, d, nblocks);
  }
  SweepRotationK<K, F>(r, d, nblocks);
}

// Applies the rotations to a state (or a chunk of one) of nblocks blocks
// that holds every qubit of r.
inline void SweepRotation(const RotationKQ& r, AmplitudeBlock* d, std::size_t nblocks) {
  switch (r.k) {
    case 1:
      return SweepRotationForms<1>(r, d, nblocks);
    case 2:
      return SweepRotationForms<2>(r, d, nblocks);
    default:
      return SweepRotationForms<3>(r, d, nblocks);
  }
}

}  // namespace orbitra::kernels
