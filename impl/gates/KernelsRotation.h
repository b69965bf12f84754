#pragma once

#include <immintrin.h>

#include <cstddef>

#include "impl/state/AmplitudeBlock.h"

namespace orbitra::kernels {

// Real rotations in scaled form on up to three block-level qubits, one pass:
// on every pair (x0, x1) of qubit j, x0 <- x0 - t x1 and x1 <- x1 + t x0
// (form A) or x0 <- t x0 - x1 and x1 <- x0 + t x1 (form B): one fused op per
// output either way.
// Real and imaginary parts move alike, so each is rotated on its own in
// registers. Permutations of the group (X, CX, SWAP among its qubits) before
// and after the rotations cost nothing: they only change which block a slot
// is read from and written to.
struct RotationKQ {
  static constexpr std::size_t kMaxQubits = 3;
  std::size_t k = 0;                    // block-level qubits
  std::size_t pos[kMaxQubits] = {};     // their block bit positions, ascending
  std::size_t qubits[kMaxQubits] = {};  // the qubits (pos + 2)
  double t[kMaxQubits] = {};            // slope on slot bit j
  unsigned forms = 0;                   // bit j set: form B on slot bit j
  std::size_t load[8] = {};             // block offset slot c is read from
  std::size_t store[8] = {};            // block offset slot c is written to
};

template <std::size_t K, unsigned F>
inline void RotateSlots(__m256d* x, const __m256d* t) {
  constexpr std::size_t nb = std::size_t{1} << K;
#pragma GCC unroll 4
  for (std::size_t j = 0; j < K; ++j)
#pragma GCC unroll 16
    for (std::size_t c = 0; c < nb; ++c)
      if (((c >> j) & 1) == 0) {
        const std::size_t c1 = c | (std::size_t{1} << j);
        const __m256d x0 = x[c], x1 = x[c1];
        if ((F >> j) & 1) {
          x[c] = _mm256_fmsub_pd(t[j], x0, x1);
          x[c1] = _mm256_fmadd_pd(t[j], x1, x0);
        } else {
          x[c] = _mm256_fnmadd_pd(t[j], x1, x0);
          x[c1] = _mm256_fmadd_pd(t[j], x0, x1);
        }
      }
}

// One group of 2^K blocks at base. Up to two qubits the real and imaginary
// parts go through together; with three, one part at a time keeps the group
// in registers. (Four qubits, sixteen registers of one part, spilled and ran
// 1.6 times slower per rotation than two or three.)
template <std::size_t K, unsigned F>
inline void RotationGroup(const std::size_t* load, const std::size_t* store, const __m256d* t, AmplitudeBlock* base) {
  constexpr std::size_t nb = std::size_t{1} << K;
  if constexpr (K <= 2) {
    __m256d re[nb], im[nb];
#pragma GCC unroll 4
    for (std::size_t c = 0; c < nb; ++c) {
      re[c] = _mm256_load_pd(base[load[c]].re);
      im[c] = _mm256_load_pd(base[load[c]].im);
    }
    RotateSlots<K, F>(re, t);
    RotateSlots<K, F>(im, t);
#pragma GCC unroll 4
    for (std::size_t c = 0; c < nb; ++c) {
      _mm256_store_pd(base[store[c]].re, re[c]);
      _mm256_store_pd(base[store[c]].im, im[c]);
    }
  } else {
    __m256d x[nb];
#pragma GCC unroll 16
    for (std::size_t c = 0; c < nb; ++c) x[c] = _mm256_load_pd(base[load[c]].re);
    RotateSlots<K, F>(x, t);
#pragma GCC unroll 16
    for (std::size_t c = 0; c < nb; ++c) _mm256_store_pd(base[store[c]].re, x[c]);
#pragma GCC unroll 16
    for (std::size_t c = 0; c < nb; ++c) x[c] = _mm256_load_pd(base[load[c]].im);
    RotateSlots<K, F>(x, t);
#pragma GCC unroll 16
    for (std::size_t c = 0; c < nb; ++c) _mm256_store_pd(base[store[c]].im, x[c]);
  }
}

}  // namespace orbitra::kernels
