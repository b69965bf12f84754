// Built with -mavx512f -mavx512dq -mavx512vl. Only what this file defines
// may use them: everything here has internal linkage but the table lookup,
// and no inline function of a shared header is called, so no copy built for
// AVX-512 can stand in for the baseline one elsewhere.
#include "impl/gates/Avx512Kernels.h"

// GCC 12 takes the undefined pass-through operand of the unmasked 512-bit
// permutes for an uninitialised variable.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace orbitra::kernels::avx512 {

namespace {

std::size_t SpreadZeros(std::size_t i, const std::size_t* sorted, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t p = sorted[j];
    i = ((i >> p) << (p + 1)) | (i & ((std::size_t{1} << p) - 1));
  }
  return i;
}

struct Lanes {
  __m512d t0, t1;  // slopes on lane bits 0 and 1, signed per lane, both halves
  __m512i in, out;
  __mmask8 swap;
};

// The lane permutation of both halves: float f of the upper half takes
// float 8 + idx[f].
__m512i BothHalves(const std::int32_t* idx) {
  alignas(64) std::int32_t all[16];
  for (int f = 0; f < 8; ++f) all[f] = idx[f], all[8 + f] = idx[f] + 8;
  return _mm512_load_si512(all);
}

__m512d Move(__m512d x, __m512i idx) {
  return _mm512_castps_pd(_mm512_permutexvar_ps(idx, _mm512_castpd_ps(x)));
}

template <std::size_t K, unsigned L>
void Rotation(const RotationKQ& r, AmplitudeBlock* d, std::size_t begin, std::size_t end) {
  constexpr std::size_t nb = std::size_t{1} << K;
  constexpr bool lanes = L & 1, in = L & 2, out = L & 4, swaps = (L & 24) != 0;
  constexpr std::size_t swap_bit = (L & 16) ? 1 : 0;
  std::size_t load[nb], store[nb], pos[K + 1];
  __m512d t[K + 1];
  for (std::size_t c = 0; c < nb; ++c) load[c] = r.load[c], store[c] = r.store[c];
  for (std::size_t j = 0; j < K; ++j) pos[j] = r.pos[j], t[j] = _mm512_set1_pd(r.t[j]);
  Lanes o;
  const double a = r.lane_t[0], b = r.lane_t[1];
  o.t0 = _mm512_setr_pd(-a, a, -a, a, -a, a, -a, a);
  o.t1 = _mm512_setr_pd(-b, -b, b, b, -b, -b, b, b);
  o.in = BothHalves(r.lane_in);
  o.out = BothHalves(r.lane_out);
  o.swap = 0;
  for (unsigned l = 0; l < 4; ++l)
    if (r.swap_lanes[l] != 0) o.swap = static_cast<__mmask8>(o.swap | (0x11u << l));
  const std::size_t run = K == 0 ? end : std::size_t{1} << pos[0];
  for (std::size_t g = begin; g < end;) {
    AmplitudeBlock* base = d + SpreadZeros(g, pos, K);
    const std::size_t left = run - (g & (run - 1));
    const std::size_t len = K == 0 || left > end - g ? end - g : left;
    for (std::size_t i = 0; i < len; ++i) {
      AmplitudeBlock* at = base + i;
      __m512d x[nb];
#pragma GCC unroll 16
      for (std::size_t c = 0; c < nb; ++c) {
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(at + load[c]) + 4096), _MM_HINT_T0);
        x[c] = _mm512_loadu_pd(at[load[c]].re);
      }
      if constexpr (lanes)
#pragma GCC unroll 16
        for (std::size_t c = 0; c < nb; ++c) {
          __m512d v = x[c];
          if constexpr (in) v = Move(v, o.in);
          v = _mm512_fmadd_pd(o.t0, _mm512_permute_pd(v, 0x55), v);
          x[c] = _mm512_fmadd_pd(o.t1, _mm512_shuffle_f64x2(v, v, 0xB1), v);
        }
#pragma GCC unroll 4
      for (std::size_t j = 0; j < K; ++j)
#pragma GCC unroll 16
        for (std::size_t c = 0; c < nb; ++c)
          if (((c >> j) & 1) == 0) {
            const std::size_t c1 = c | (std::size_t{1} << j);
            const __m512d x0 = x[c], x1 = x[c1];
            x[c] = _mm512_fnmadd_pd(t[j], x1, x0);
            x[c1] = _mm512_fmadd_pd(t[j], x0, x1);
          }
      if constexpr (out)
#pragma GCC unroll 16
        for (std::size_t c = 0; c < nb; ++c) x[c] = Move(x[c], o.out);
      if constexpr (swaps && K > 0)
#pragma GCC unroll 16
        for (std::size_t c = 0; c < nb; ++c)
          if (((c >> swap_bit) & 1) == 0) {
            const std::size_t c1 = c | (std::size_t{1} << swap_bit);
            const __m512d p = x[c], q = x[c1];
            x[c] = _mm512_mask_blend_pd(o.swap, p, q);
            x[c1] = _mm512_mask_blend_pd(o.swap, q, p);
          }
#pragma GCC unroll 16
      for (std::size_t c = 0; c < nb; ++c) _mm512_storeu_pd(at[store[c]].re, x[c]);
    }
    g += len;
  }
}

// The forms SweepRotationLanes instantiates. Those with lane rotations are
// offered: in the second-level cache (14 qubits, one thread, medians of 15
// alternating rounds in three runs) they took 0.74 to 0.93 of the AVX2
// time, the others 0.72 to 1.26 (median about 1.0), and with the state in
// the third-level cache or memory (20, 24 qubits) every form took 0.94 to
// 1.06: bandwidth, not instructions, bounds them there. Four block-level
// qubits are offered too: sixteen blocks fit the 32 registers, so a layer
// takes fewer passes (the plan makes them only on this path): the 20-layer
// layered circuit took 0.88 of the three-qubit plan's time at 20 qubits,
// 0.86-0.87 at 24 and 0.82-0.83 at 26, one thread and two (Xeon,
// bench/remap_bench.cpp, Layered/plain against Layered/plain-rot3).
template <std::size_t K, unsigned L>
constexpr bool kValid = ((L & 1) || L == 0) && (K > 0 || (L & 24) == 0) && (K > 1 || (L & 16) == 0) &&
                        (K <= RotationKQ::kMaxLaneQubits || L == 0) && (L & 24) != 24;

template <std::size_t K, unsigned L = 0>
RotationRange Find(unsigned lanes) {
  if constexpr (L < 32) {
    if (lanes != L) return Find<K, L + 1>(lanes);
    if constexpr (kValid<K, L> && (((L & 1) && K > 0) || K == 4)) return &Rotation<K, L>;
  }
  return nullptr;
}

// DenseGroup<H, false, Real> with a whole block per register: the same
// tiles of rows and the same order of fused ops on every number. A source's
// partner for the imaginary terms, (-im | re), is formed once per tile.
// Products on 2 to 4 qubits took 0.60 to 0.81 of the AVX2 time at 14 and 20
// qubits (one thread, medians of alternating rounds, two runs), on 5 qubits
// 0.84 to 0.93: the 32 registers hold all sources up to 16 blocks.
template <std::size_t H, bool Real>
void Dense(const std::size_t* pos_in, const std::size_t* off_in, const double* bc, AmplitudeBlock* d, std::size_t begin,
           std::size_t end) {
  constexpr std::size_t nb = std::size_t{1} << H, T = nb < 4 ? nb : 4, S = 4 / T;
  std::size_t pos[H], off[nb];
  for (std::size_t j = 0; j < H; ++j) pos[j] = pos_in[j];
  for (std::size_t c = 0; c < nb; ++c) off[c] = off_in[c];
  const __m512d neg_low = _mm512_setr_pd(-0.0, -0.0, -0.0, -0.0, 0.0, 0.0, 0.0, 0.0);
  for (std::size_t g = begin; g < end; ++g) {
    AmplitudeBlock* base = d + SpreadZeros(g, pos, H);
    __m512d x[nb];
#pragma GCC unroll 32
    for (std::size_t c = 0; c < nb; ++c) {
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(base + off[c]) + 4096), _MM_HINT_T0);
      x[c] = _mm512_loadu_pd(base[off[c]].re);
    }
    for (std::size_t r0 = 0; r0 < nb; r0 += T) {
      __m512d acc[T][S];
      for (std::size_t t = 0; t < T; ++t)
        for (std::size_t u = 0; u < S; ++u) acc[t][u] = _mm512_setzero_pd();
#pragma GCC unroll 16
      for (std::size_t j = 0; j < nb; j += S)
#pragma GCC unroll 4
        for (std::size_t u = 0; u < S; ++u) {
          const __m512d z = x[j + u];
          __m512d zs = z;
          if constexpr (!Real) zs = _mm512_xor_pd(_mm512_shuffle_f64x2(z, z, 0x4E), neg_low);
#pragma GCC unroll 4
          for (std::size_t t = 0; t < T; ++t) {
            const double* e = bc + 2 * ((r0 + t) * nb + j + u);
            acc[t][u] = _mm512_fmadd_pd(_mm512_set1_pd(e[0]), z, acc[t][u]);
            if constexpr (!Real) acc[t][u] = _mm512_fmadd_pd(_mm512_set1_pd(e[1]), zs, acc[t][u]);
          }
        }
      for (std::size_t t = 0; t < T; ++t) {
        __m512d sum = acc[t][0];
        for (std::size_t u = 1; u < S; ++u) sum = _mm512_add_pd(sum, acc[t][u]);
        _mm512_storeu_pd(base[off[r0 + t]].re, sum);
      }
    }
  }
}

template <bool Real>
DenseRange FindDense(std::size_t h) {
  switch (h) {
    case 1:
      return &Dense<1, Real>;
    case 2:
      return &Dense<2, Real>;
    case 3:
      return &Dense<3, Real>;
    case 4:
      return &Dense<4, Real>;
    case 5:
      return &Dense<5, Real>;
    default:
      return nullptr;
  }
}

}  // namespace

DenseRange DenseKernel(std::size_t h, bool real) {
  return real ? FindDense<true>(h) : FindDense<false>(h);
}

RotationRange RotationKernel(std::size_t k, unsigned lanes) {
  switch (k) {
    case 0:
      return Find<0>(lanes);
    case 1:
      return Find<1>(lanes);
    case 2:
      return Find<2>(lanes);
    case 3:
      return Find<3>(lanes);
    case 4:
      return Find<4>(lanes);
    default:
      return nullptr;
  }
}

}  // namespace orbitra::kernels::avx512
