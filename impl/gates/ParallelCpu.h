/*
 * Applies X, Y, Z or a phase P to every qubit in a target list in one parallel sweep over the
 * blocks. TargetMask turns the list into a bit mask. ByLanes fixes the mask's low two bits, the
 * targets inside a block's four lanes, at compile time through the XPass, YPass, ZPass and PPass
 * wrappers. The remaining bits, shifted down by two, form the block mask m. X and Y visit block
 * pairs (k, k ^ m) through ForBlockPairs and permute lanes in registers. Z and P touch each block
 * alone, with a sign or phase set by the parity or count of bits in k & m.
 */
#pragma once

#include <immintrin.h>

#include <array>
#include <bit>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "impl/gates/G1Matrix256d.h"
#include "impl/gates/Kernels1Q.h"
#include "impl/gates/SimdComplex.h"
#include "impl/state/AmplitudeBlock.h"
#include "impl/state/ParallelBases.h"
#include "support/LogAndThrow.h"

namespace orbitra::kernels {

// X, Y, Z and P on many qubits in one pass over the blocks. The target list is
// read as a set (bit mask); lane-level targets are handled in registers on the
// way through, block-level ones by pairing block k with k ^ (mask >> 2).

inline std::size_t TargetMask(const std::vector<std::size_t>& targets, std::size_t n, bool empty_is_error) {
  // X, Z and P reject an empty list; Y passes false and treats an empty list as nothing to do.
  if (targets.empty() && empty_is_error) LogAndThrow("", "Number of qubits for apply in parallel must be > 0");
  std::size_t mask = 0;
  for (std::size_t t : targets) {
    if (t >= n)
      throw std::out_of_range("Parallel: qubit position " + std::to_string(t) + " is outside the state of " +
                              std::to_string(n) + " qubits");
    // Duplicates collapse into one bit, so each qubit is acted on once; {0, 3, 3} gives 0b1001.
    mask |= std::size_t{1} << t;
  }
  return mask;
}

inline bool OddParity(std::size_t v) {
  return (__builtin_popcountll(v) & 1) != 0;
}

// Lane l takes lane l ^ Lanes.
template <int Lanes>
inline simd::Cv PermuteLanes(simd::Cv z) {
  if constexpr (Lanes == 1) return simd::SwapPairs(z);
  if constexpr (Lanes == 2) return simd::SwapHalves(z);
  if constexpr (Lanes == 3) return simd::Reverse(z);
  return z;
}

// Sign bits of the lanes l with an odd number of bits in l & Lanes.
constexpr int LaneParityBits(int lanes) {
  // For example, lanes = 3 marks lanes 1 and 2 (0b0110), lanes = 1 gives 0b1010, and lanes = 0
  // gives 0.
  int bits = 0;
  for (int l = 0; l < 4; ++l)
    if ((__builtin_popcount(static_cast<unsigned>(l & lanes)) & 1) != 0) bits |= 1 << l;
  return bits;
}
template <int Lanes>
inline __m256d LaneParityMask() {
  return simd::SignMask<LaneParityBits(Lanes)>();
}

// Calls f(k, k ^ m) once for every pair of blocks (k < k ^ m; k alone when
// m == 0), split over the pool.
template <class F>
void ForBlockPairs(std::size_t nblocks, std::size_t m, F&& f) {
  // With no block-level targets, each block is its own partner and is visited once.
  if (m == 0) {
    ParallelBases<0>(nblocks, kParallelGrainBlocks, [&](std::size_t begin, std::size_t end) {
      ForBases<0>(begin, end, {}, [&](std::size_t k) { f(k, k); });
    });
    return;
  }
  // Of k and k ^ m, exactly one has m's top bit clear, and that one is the smaller, so splitting
  // on that bit yields each pair once. For example, m = 0b101 gives top 2 and pairs (1, 4) and (2,
  // 7).
  const std::array<std::size_t, 1> top{static_cast<std::size_t>(63 - std::countl_zero(m))};
  ParallelBases<1>(nblocks, kParallelGrainBlocks, [&](std::size_t begin, std::size_t end) {
    ForBases<1>(begin, end, top, [&](std::size_t k) { f(k, k ^ m); });
  });
}

// Calls f(k) for every block, split over the pool.
template <class F>
void ForEachBlock(std::size_t nblocks, F&& f) {
  ParallelBases<0>(nblocks, kParallelGrainBlocks, [&](std::size_t begin, std::size_t end) {
    ForBases<0>(begin, end, {}, [&](std::size_t k) { f(k); });
  });
}

template <int Lanes>
void ParallelXPass(AmplitudeBlock* d, std::size_t nblocks, std::size_t m) {
  // The two blocks trade places, and lane targets permute inside each block. Both blocks are
  // loaded before either store, and when kk == k only one store is made.
  ForBlockPairs(nblocks, m, [&](std::size_t k, std::size_t kk) {
    const simd::Cv a = PermuteLanes<Lanes>(simd::Load(d[k]));
    const simd::Cv b = PermuteLanes<Lanes>(simd::Load(d[kk]));
    simd::Store(d[k], b);
    if (kk != k) simd::Store(d[kk], a);
  });
}

template <int Lanes>
void ParallelZPass(AmplitudeBlock* d, std::size_t nblocks, std::size_t m) {
  ForEachBlock(nblocks, [&](std::size_t k) {
    // The sign of index 4k + l is (-1)^(popcount(k & m) + popcount(l & Lanes)). The lane mask
    // covers the second term, and an odd block inverts that mask. For example, Lanes = 1 with odd
    // k negates lanes 0 and 2.
    const __m256d lanes = LaneParityMask<Lanes>(), all = _mm256_set1_pd(-0.0);
    const bool odd = OddParity(k & m);
    // With no lane targets and even block parity, the block's sign is unchanged.
    if (Lanes == 0 && !odd) return;
    simd::Store(d[k], simd::Flip(simd::Load(d[k]), odd ? _mm256_xor_pd(lanes, all) : lanes));
  });
}

// new[j] = (-i)^|L| (-1)^popcount(j & M) old[j ^ M], which is Y on each target.
template <int Lanes>
void ParallelYPass(AmplitudeBlock* d, std::size_t nblocks, std::size_t m, int count) {
  // (-i)^count depends only on count mod 4. g = 1 maps re + i im to im - i re (swap, then negate
  // the imaginary part); g = 2 negates both parts; g = 3 swaps and negates the real part.
  const int g = count & 3;
  const bool swap = (g & 1) != 0;
  auto make = [g, swap, m](simd::Cv src, std::size_t k) {
    const __m256d lanes = LaneParityMask<Lanes>(), all = _mm256_set1_pd(-0.0), none = _mm256_setzero_pd();
    const __m256d re_extra = g >= 2 ? all : none, im_extra = (g == 1 || g == 2) ? all : none;
    // The parity sign is taken for the destination block k, as in the Z pass.
    const __m256d s = OddParity(k & m) ? _mm256_xor_pd(lanes, all) : lanes;
    const simd::Cv p = PermuteLanes<Lanes>(src);
    const __m256d re = swap ? p.im : p.re, im = swap ? p.re : p.im;
    // Trace with one target on qubit 0 (g = 1): lane 0 takes old lane 1. If that is 1, the swap
    // gives im = 1 and im_extra makes it -i, matching Y taking |1> to -i|0>.
    return simd::Cv{simd::Flip(re, _mm256_xor_pd(s, re_extra)), simd::Flip(im, _mm256_xor_pd(s, im_extra))};
  };
  ForBlockPairs(nblocks, m, [&](std::size_t k, std::size_t kk) {
    const simd::Cv a = simd::Load(d[k]), b = simd::Load(d[kk]);
    simd::Store(d[k], make(b, k));
    if (kk != k) simd::Store(d[kk], make(a, kk));
  });
}

// Lane-level targets with P's kernels, then block k times w[popcount(k & m)].
template <int Lanes>
void ParallelPPass(const G1Coefficients<double>& coefficients, const std::vector<std::complex<double>>& w,
                   AmplitudeBlock* d, std::size_t nblocks, std::size_t m) {
  using K = Kernels1Q<Kernel1Q::Phase>;
  ParallelBases<0>(nblocks, kParallelGrainBlocks, [&](std::size_t begin, std::size_t end) {
    const G1Coefficients<double> c = coefficients;
    ForBases<0>(begin, end, {}, [&](std::size_t k) {
      // The phase of index 4k + l factors into a lane part, applied by the Phase kernels, and e^(i
      // lambda count) for the block bits, read from w.
      const int count = __builtin_popcountll(k & m);
      if (Lanes == 0 && count == 0) return;
      // Each InBlock handles one lane-bit target; P is diagonal, so their order does not matter.
      if constexpr ((Lanes & 1) != 0) K::InBlock<0>(c, d[k]);
      if constexpr ((Lanes & 2) != 0) K::InBlock<1>(c, d[k]);
      if (count != 0) {
        // count is between 1 and popcount(m) <= n - 2, so it stays inside w's n + 1 entries.
        const __m256d wr = _mm256_set1_pd(w[count].real()), wi = _mm256_set1_pd(w[count].imag());
        simd::Store(d[k], simd::Mul(wr, wi, simd::Load(d[k])));
      }
    });
  });
}

template <template <int> class Pass, class... Args>
inline void ByLanes(std::size_t lanes, Args&&... args) {
  // Only the two lane-level target bits choose the instantiation; the block mask travels in the
  // arguments.
  switch (lanes & 3) {
    case 0:
      return Pass<0>::Run(args...);
    case 1:
      return Pass<1>::Run(args...);
    case 2:
      return Pass<2>::Run(args...);
    default:
      return Pass<3>::Run(args...);
  }
}

template <int L>
struct XPass {
  static void Run(AmplitudeBlock* d, std::size_t nb, std::size_t m) { ParallelXPass<L>(d, nb, m); }
};
template <int L>
struct YPass {
  static void Run(AmplitudeBlock* d, std::size_t nb, std::size_t m, int count) { ParallelYPass<L>(d, nb, m, count); }
};
template <int L>
struct ZPass {
  static void Run(AmplitudeBlock* d, std::size_t nb, std::size_t m) { ParallelZPass<L>(d, nb, m); }
};
template <int L>
struct PPass {
  static void Run(const G1Coefficients<double>& c, const std::vector<std::complex<double>>& w, AmplitudeBlock* d,
                  std::size_t nb, std::size_t m) {
    ParallelPPass<L>(c, w, d, nb, m);
  }
};

inline void ParallelX(AmplitudeBlock* d, std::size_t nblocks, std::size_t n, const std::vector<std::size_t>& targets) {
  const std::size_t mask = TargetMask(targets, n, true);
  // An index is 4 * block + lane, so mask >> 2 holds the block-level targets. For example, targets
  // {1, 4} give mask 0b10010, Lanes 2 and m 0b100.
  ByLanes<XPass>(mask, d, nblocks, mask >> 2);
}

inline void ParallelZ(AmplitudeBlock* d, std::size_t nblocks, std::size_t n, const std::vector<std::size_t>& targets) {
  const std::size_t mask = TargetMask(targets, n, true);
  ByLanes<ZPass>(mask, d, nblocks, mask >> 2);
}

inline void ParallelY(AmplitudeBlock* d, std::size_t nblocks, std::size_t n, const std::vector<std::size_t>& targets) {
  const std::size_t mask = TargetMask(targets, n, false);
  if (mask == 0) return;
  // count is the number of distinct targets, which sets the overall (-i)^count factor.
  ByLanes<YPass>(mask, d, nblocks, mask >> 2, __builtin_popcountll(mask));
}

inline void ParallelP(const G1Coefficients<double>& c, double lambda, AmplitudeBlock* d, std::size_t nblocks,
                      std::size_t n, const std::vector<std::size_t>& targets) {
  const std::size_t mask = TargetMask(targets, n, true);
  // Powers of e^(i lambda) by repeated complex multiplication.
  const std::complex<double> phase = std::exp(std::complex<double>(0.0, lambda));
  std::vector<std::complex<double>> w(n + 1);
  w[0] = 1.0;
  for (std::size_t j = 1; j <= n; ++j) w[j] = w[j - 1] * phase;
  // c is applied to the lane-level targets and lambda to the block-level ones, so both must
  // describe the same phase.
  ByLanes<PPass>(mask, c, w, d, nblocks, mask >> 2);
}

}  // namespace orbitra::kernels
