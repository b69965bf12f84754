#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "impl/gates/Prefetch.h"
#include "impl/plan/RotationKQ.h"
#include "impl/state/FloatBlock.h"
#include "impl/state/ParallelBases.h"
#include "impl/state/SweepGrain.h"
#include "support/ParallelFor.h"

// Rotation passes (impl/plan/RotationKQ.h) on single-precision blocks. The
// plan is made for four-lane units (qubits 0 and 1 in the lanes, qubit 2 the
// lowest unit bit): each half of a float block is one such unit. A pass that
// leaves qubit 2 alone moves both halves alike, so it runs on whole blocks,
// eight lanes at a time, each lane operation staying inside its half; one
// that rotates qubit 2 pairs the halves and runs on four-lane halves.
namespace orbitra::kernels {

namespace rot32 {

inline __m256 Fma(__m256 a, __m256 b, __m256 c) {
  return _mm256_fmadd_ps(a, b, c);
}
inline __m128 Fma(__m128 a, __m128 b, __m128 c) {
  return _mm_fmadd_ps(a, b, c);
}
inline __m256 Fnma(__m256 a, __m256 b, __m256 c) {
  return _mm256_fnmadd_ps(a, b, c);
}
inline __m128 Fnma(__m128 a, __m128 b, __m128 c) {
  return _mm_fnmadd_ps(a, b, c);
}
// Lane l takes l ^ 1, l ^ 2 (within each four-lane half).
inline __m256 Pairs(__m256 x) {
  return _mm256_permute_ps(x, 0xB1);
}
inline __m128 Pairs(__m128 x) {
  return _mm_permute_ps(x, 0xB1);
}
inline __m256 Halves(__m256 x) {
  return _mm256_permute_ps(x, 0x4E);
}
inline __m128 Halves(__m128 x) {
  return _mm_permute_ps(x, 0x4E);
}
inline __m256 Move(__m256 x, __m256i idx) {
  return _mm256_permutevar_ps(x, idx);
}
inline __m128 Move(__m128 x, __m128i idx) {
  return _mm_permutevar_ps(x, idx);
}
inline __m256 Blend(__m256 a, __m256 b, __m256 mask) {
  return _mm256_blendv_ps(a, b, mask);
}
inline __m128 Blend(__m128 a, __m128 b, __m128 mask) {
  return _mm_blendv_ps(a, b, mask);
}

// Whole float blocks, unit u = block u.
struct Wide {
  using V = __m256;
  using I = __m256i;
  static constexpr std::size_t kFloats = 8;
  static float* Re(FloatBlock* d, std::size_t u) { return d[u].re; }
  static V Load(const float* p) { return _mm256_load_ps(p); }
  static void Store(float* p, V v) { _mm256_store_ps(p, v); }
  static V Set(const float* f) { return _mm256_loadu_ps(f); }
  static I SetI(const std::int32_t* i) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i)); }
};

// Halves of float blocks, unit u = half u & 1 of block u >> 1.
struct Narrow {
  using V = __m128;
  using I = __m128i;
  static constexpr std::size_t kFloats = 4;
  static float* Re(FloatBlock* d, std::size_t u) { return d[u >> 1].re + 4 * (u & 1); }
  static V Load(const float* p) { return _mm_load_ps(p); }
  static void Store(float* p, V v) { _mm_store_ps(p, v); }
  static V Set(const float* f) { return _mm_loadu_ps(f); }
  static I SetI(const std::int32_t* i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(i)); }
};

template <class W>
struct LaneOps {
  typename W::V t0, t1;  // (-t, t, -t, t) and (-t, -t, t, t) per half
  typename W::I in, out;
  typename W::V swap;
};

template <class W, std::size_t K>
inline void RotateSlots(typename W::V* x, const typename W::V* t) {
  constexpr std::size_t nb = std::size_t{1} << K;
#pragma GCC unroll 4
  for (std::size_t j = 0; j < K; ++j)
#pragma GCC unroll 16
    for (std::size_t c = 0; c < nb; ++c)
      if (((c >> j) & 1) == 0) {
        const std::size_t c1 = c | (std::size_t{1} << j);
        const auto x0 = x[c], x1 = x[c1];
        x[c] = Fnma(t[j], x1, x0);
        x[c1] = Fma(t[j], x0, x1);
      }
}

// One group of 2^K units at base, in the order the double kernels keep:
// read, lane permutation, lane rotations, slot rotations, lane permutation,
// lane-controlled swaps, write. Up to two qubits both parts go together;
// with three, one part at a time stays in registers.
template <class W, std::size_t K, unsigned L>
inline void Group(const std::size_t* load, const std::size_t* store, const typename W::V* t, const LaneOps<W>& o,
                  FloatBlock* d, std::size_t base) {
  using V = typename W::V;
  constexpr std::size_t nb = std::size_t{1} << K;
  constexpr bool lanes = L & 1, in = L & 2, out = L & 4, swaps = (L & 24) != 0;
  constexpr std::size_t swap_bit = (L & 16) ? 1 : 0;
  auto part = [&](V* x) {
    if constexpr (lanes)
      for (std::size_t c = 0; c < nb; ++c) {
        V y = x[c];
        if constexpr (in) y = Move(y, o.in);
        y = Fma(o.t0, Pairs(y), y);
        x[c] = Fma(o.t1, Halves(y), y);
      }
    RotateSlots<W, K>(x, t);
    if constexpr (out)
      for (std::size_t c = 0; c < nb; ++c) x[c] = Move(x[c], o.out);
    if constexpr (swaps && K > 0)
      for (std::size_t c = 0; c < nb; ++c)
        if (((c >> swap_bit) & 1) == 0) {
          const std::size_t c1 = c | (std::size_t{1} << swap_bit);
          const V a = x[c], b = x[c1];
          x[c] = Blend(a, b, o.swap);
          x[c1] = Blend(b, a, o.swap);
        }
  };
  if constexpr (K <= 2) {
    V re[nb], im[nb];
    for (std::size_t c = 0; c < nb; ++c) {
      const float* p = W::Re(d, base + load[c]);
      re[c] = W::Load(p);
      im[c] = W::Load(p + 8);
    }
    part(re);
    part(im);
    for (std::size_t c = 0; c < nb; ++c) {
      float* p = W::Re(d, base + store[c]);
      W::Store(p, re[c]);
      W::Store(p + 8, im[c]);
    }
  } else {
    V x[nb];
    for (std::size_t half = 0; half < 2; ++half) {
      for (std::size_t c = 0; c < nb; ++c) x[c] = W::Load(W::Re(d, base + load[c]) + 8 * half);
      part(x);
      for (std::size_t c = 0; c < nb; ++c) W::Store(W::Re(d, base + store[c]) + 8 * half, x[c]);
    }
  }
}

// units: 2^K groups of units of W over the state; shift: unit bits below
// the plan's (1 for whole blocks, whose offsets the plan gives in halves).
template <class W, std::size_t K, unsigned L>
void Sweep(const RotationKQ& r, FloatBlock* d, std::size_t units, std::size_t shift) {
  using V = typename W::V;
  constexpr std::size_t nb = std::size_t{1} << K;
  ParallelFor(units >> K, std::max<std::size_t>(1, kGrainBlocks >> K), [&](std::size_t begin, std::size_t end) {
    std::size_t load[nb], store[nb], pos[K + 1];
    V t[K + 1];
    for (std::size_t c = 0; c < nb; ++c) load[c] = r.load[c] >> shift, store[c] = r.store[c] >> shift;
    for (std::size_t j = 0; j < K; ++j) {
      pos[j] = r.pos[j] - shift;
      const float s = static_cast<float>(r.t[j]);
      float all[8] = {s, s, s, s, s, s, s, s};
      t[j] = W::Set(all);
    }
    LaneOps<W> o;
    const auto a = static_cast<float>(r.lane_t[0]), b = static_cast<float>(r.lane_t[1]);
    const float t0[8] = {-a, a, -a, a, -a, a, -a, a}, t1[8] = {-b, -b, b, b, -b, -b, b, b};
    o.t0 = W::Set(t0);
    o.t1 = W::Set(t1);
    std::int32_t in[8], out[8], swap[8];
    for (std::size_t m = 0; m < 8; ++m) {
      in[m] = r.lane_in[2 * (m & 3)] / 2;
      out[m] = r.lane_out[2 * (m & 3)] / 2;
      swap[m] = r.swap_lanes[m & 3] != 0 ? -1 : 0;
    }
    o.in = W::SetI(in);
    o.out = W::SetI(out);
    float swap_f[8];
    for (std::size_t m = 0; m < 8; ++m) swap_f[m] = swap[m] != 0 ? -0.0f : 0.0f;
    o.swap = W::Set(swap_f);
    const std::size_t run = K == 0 ? end : std::size_t{1} << pos[0];
    for (std::size_t g = begin; g < end;) {
      const std::size_t base = InsertZeros(g, pos, K);
      const std::size_t len = K == 0 ? end - g : std::min(run - (g & (run - 1)), end - g);
      for (std::size_t i = 0; i < len; ++i) Group<W, K, L>(load, store, t, o, d, base + i);
      g += len;
    }
  });
}

template <std::size_t K, unsigned L = 0>
void SweepLanes(const RotationKQ& r, FloatBlock* d, std::size_t nblocks) {
  const unsigned want = (r.lanes ? 1u : 0u) | (r.lane_in_moves ? 2u : 0u) | (r.lane_out_moves ? 4u : 0u) |
                        (r.swaps ? (r.swap_bit == 1 ? 16u : 8u) : 0u);
  if constexpr (L + 1 < 32) {
    if (want != L) return SweepLanes<K, L + 1>(r, d, nblocks);
  }
  constexpr bool valid = ((L & 1) || L == 0) && (K > 0 || (L & 24) == 0) && (K > 1 || (L & 16) == 0) &&
                         (K <= RotationKQ::kMaxLaneQubits || L == 0) && (L & 24) != 24;
  if constexpr (valid) {
    // Qubit 2 is the plan's lowest unit bit, its position 0.
    if (K == 0 || r.pos[0] >= 1) return Sweep<Wide, K, L>(r, d, nblocks, 1);
    return Sweep<Narrow, K, L>(r, d, 2 * nblocks, 0);
  } else {
    throw std::logic_error("rotation pass of a form the plan never makes");
  }
}

}  // namespace rot32

// Applies the rotations to a state (or a chunk of one) of nblocks
// single-precision blocks that holds every qubit of r.
inline void SweepRotation32(const RotationKQ& r, FloatBlock* d, std::size_t nblocks) {
  switch (r.k) {
    case 0:
      return rot32::SweepLanes<0>(r, d, nblocks);
    case 1:
      return rot32::SweepLanes<1>(r, d, nblocks);
    case 2:
      return rot32::SweepLanes<2>(r, d, nblocks);
    case 3:
      return rot32::SweepLanes<3>(r, d, nblocks);
    default:
      throw std::logic_error("rotation passes on single precision take up to three block-level qubits");
  }
}

}  // namespace orbitra::kernels
