#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "gates/KernelKind.h"
#include "impl/gates/G2Matrix256d.h"
#include "impl/gates/Kernels2Q.h"
#include "impl/gates/Prefetch.h"
#include "impl/state/AmplitudeBlock.h"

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

// Walks the blocks j with bit log2(s) clear, ascending: groups of s blocks.
template <std::size_t Prefetch, class F>
inline void PairedBlocks(AmplitudeBlock* d, std::size_t nblocks, std::size_t s, F&& f) {
  for (std::size_t g = 0; g < nblocks; g += 2 * s)
    for (std::size_t j = g; j < g + s; ++j) {
      PrefetchAhead<Prefetch>(d + j);
      PrefetchAhead<Prefetch>(d + j + s);
      f(j);
    }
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
    const LocalVecs<16> b(c.b);
    const std::size_t s0 = std::size_t{1} << (q0 - 2), s1 = std::size_t{1} << (q1 - 2);
    const std::size_t slo = std::size_t{1} << (lo - 2), shi = std::size_t{1} << (hi - 2);
    for (std::size_t g = 0; g < nblocks; g += 2 * shi)
      for (std::size_t r = g; r < g + shi; r += 2 * slo)
        for (std::size_t k = r; k < r + slo; ++k) {
          PrefetchAhead<Prefetch>(d + k);
          PrefetchAhead<Prefetch>(d + k + s0 + s1);
          K::Update_(b.v, d, k, s1, s0);
        }
  } else if (hi == 1) {
    const LocalVecs<4> g(q0 == 0 ? c.g12 : c.g21);
    for (std::size_t k = 0; k < nblocks; ++k) {
      PrefetchAhead<Prefetch>(d + k);
      if (q0 == 0)
        K::Update_12(g.v, d, k);
      else
        K::Update_21(g.v, d, k);
    }
  } else {
    const std::size_t s = std::size_t{1} << (hi - 2);
    if (q0 == 0) {
      const LocalVecs<8> g(c.g1u);
      PairedBlocks<Prefetch>(d, nblocks, s, [&](std::size_t j) { K::Update_1u(g.v, d, j, s); });
    } else if (q1 == 0) {
      const LocalVecs<8> g(c.gu1);
      PairedBlocks<Prefetch>(d, nblocks, s, [&](std::size_t j) { K::Update_u1(g.v, d, j, s); });
    } else if (q0 == 1) {
      const LocalVecs<8> g(c.g2u);
      PairedBlocks<Prefetch>(d, nblocks, s, [&](std::size_t j) { K::Update_2u(g.v, d, j, s); });
    } else {
      const LocalVecs<8> g(c.gu2);
      PairedBlocks<Prefetch>(d, nblocks, s, [&](std::size_t j) { K::Update_u2(g.v, d, j, s); });
    }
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
