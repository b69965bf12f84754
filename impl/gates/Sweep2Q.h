#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "impl/gates/G2Matrix256d.h"
#include "impl/gates/KernelKind.h"
#include "impl/gates/Kernels2Q.h"
#include "impl/gates/Prefetch.h"
#include "impl/state/AmplitudeBlock.h"
#include "impl/state/ParallelBases.h"

namespace orbitra::kernels {

// Hint 4096 bytes ahead of the block being updated (and of its partner).
// Measured at 2^24 amplitudes, generic pair (0, 23): 26.2 GB/s with it,
// 18.4 GB/s without.
inline constexpr std::size_t kPrefetch2Q = 4096;

// A local copy of the coefficient vectors one sweep reads: stores into the
// state cannot alias it.
template <std::size_t V>
struct alignas(32) LocalVecs {
  double v[V][2][4];
  explicit LocalVecs(const double (&src)[V][2][4]) { std::memcpy(v, src, sizeof v); }
};

// Walks the blocks j with bit log2(s) clear, ascending within each chunk of
// the pool; g gets a fresh local copy of the coefficient vectors per chunk.
template <std::size_t Prefetch, std::size_t V, class F>
inline void PairedBlocks(const double (&vecs)[V][2][4], AmplitudeBlock* d, std::size_t nblocks, std::size_t s, F&& f) {
  const std::array<std::size_t, 1> bits{static_cast<std::size_t>(std::countr_zero(s))};
  ParallelBases<1>(nblocks, kParallelGrainBlocks, [&](std::size_t begin, std::size_t end) {
    const LocalVecs<V> g(vecs);
    ForBases<1>(begin, end, bits, [&](std::size_t j) {
      PrefetchAhead<Prefetch>(d + j);
      PrefetchAhead<Prefetch>(d + j + s);
      f(g.v, j);
    });
  });
}

// Applies a two-qubit kernel set to the ordered pair (q0, q1), both below the
// number of qubits; q0 is the high bit of the matrix index. q0 == q1 applies
// nothing. Every block is read and written by one kernel call.
template <Kernel2Q Kind, std::size_t Prefetch = kPrefetch2Q>
void Sweep2Q(const G2Coefficients<double>& c, AmplitudeBlock* d, std::size_t nblocks, std::size_t q0, std::size_t q1) {
  using K = Kernels2Q<Kind>;
  if (q0 == q1) return;
  const std::size_t lo = std::min(q0, q1), hi = std::max(q0, q1);
  if (lo >= 2) {
    const std::size_t s0 = std::size_t{1} << (q0 - 2), s1 = std::size_t{1} << (q1 - 2);
    const std::array<std::size_t, 2> bits{lo - 2, hi - 2};
    ParallelBases<2>(nblocks, kParallelGrainBlocks, [&](std::size_t begin, std::size_t end) {
      const LocalVecs<16> b(c.b);
      ForBases<2>(begin, end, bits, [&](std::size_t k) {
        PrefetchAhead<Prefetch>(d + k);
        PrefetchAhead<Prefetch>(d + k + s0 + s1);
        K::Update_(b.v, d, k, s1, s0);
      });
    });
  } else if (hi == 1) {
    ParallelBases<0>(nblocks, kParallelGrainBlocks, [&](std::size_t begin, std::size_t end) {
      const LocalVecs<4> g(q0 == 0 ? c.g12 : c.g21);
      ForBases<0>(begin, end, {}, [&](std::size_t k) {
        PrefetchAhead<Prefetch>(d + k);
        if (q0 == 0)
          K::Update_12(g.v, d, k);
        else
          K::Update_21(g.v, d, k);
      });
    });
  } else {
    const std::size_t s = std::size_t{1} << (hi - 2);
    using V8 = const double(&)[8][2][4];
    if (q0 == 0)
      PairedBlocks<Prefetch>(c.g1u, d, nblocks, s, [&](V8 g, std::size_t j) { K::Update_1u(g, d, j, s); });
    else if (q1 == 0)
      PairedBlocks<Prefetch>(c.gu1, d, nblocks, s, [&](V8 g, std::size_t j) { K::Update_u1(g, d, j, s); });
    else if (q0 == 1)
      PairedBlocks<Prefetch>(c.g2u, d, nblocks, s, [&](V8 g, std::size_t j) { K::Update_2u(g, d, j, s); });
    else
      PairedBlocks<Prefetch>(c.gu2, d, nblocks, s, [&](V8 g, std::size_t j) { K::Update_u2(g, d, j, s); });
  }
}

template <std::size_t Prefetch = kPrefetch2Q>
void Sweep2Q(Kernel2Q kind, const G2Coefficients<double>& c, AmplitudeBlock* d, std::size_t nblocks, std::size_t q0,
             std::size_t q1) {
  switch (kind) {
    case Kernel2Q::Generic:
      return Sweep2Q<Kernel2Q::Generic, Prefetch>(c, d, nblocks, q0, q1);
    case Kernel2Q::CX:
      return Sweep2Q<Kernel2Q::CX, Prefetch>(c, d, nblocks, q0, q1);
    case Kernel2Q::CZ:
      return Sweep2Q<Kernel2Q::CZ, Prefetch>(c, d, nblocks, q0, q1);
    case Kernel2Q::CRX:
      return Sweep2Q<Kernel2Q::CRX, Prefetch>(c, d, nblocks, q0, q1);
  }
}

}  // namespace orbitra::kernels
