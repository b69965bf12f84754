#pragma once

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "impl/state/CpuStateVector.h"
#include "impl/state/StateChecks.h"
#include "support/LogAndThrow.h"
#include "support/ParallelFor.h"

namespace orbitra {

namespace cpu_pauli {

// <Z...Z> on the bits of mask and <P> of a Pauli product (see below) on
// single-precision blocks, lane by lane, summed in double.
inline double ParitySum32(const FloatBlock* d, std::size_t nblocks, std::uint64_t mask) {
  return ParallelSum(nblocks, [&](std::size_t begin, std::size_t end) {
    double even = 0.0, odd = 0.0;
    for (std::size_t k = begin; k < end; ++k)
      for (std::size_t l = 0; l < 8; ++l) {
        const double re = d[k].re[l], im = d[k].im[l];
        ((std::popcount((8 * k + l) & mask) & 1) ? odd : even) += re * re + im * im;
      }
    return even - odd;
  });
}

// Re or Im of sum_j (-1)^popcount(j & z_mask) conj(a_{j ^ x_mask}) a_j.
// The partner block's lanes move by one permute (lane l ^ the mask's three
// low bits); each half is widened to double before it is multiplied, so the
// terms and their sums carry no float rounding.
inline double PauliSum32(const FloatBlock* d, std::size_t nblocks, std::uint64_t x_mask, std::uint64_t z_mask,
                         bool imaginary) {
  const auto flip = static_cast<int>(x_mask & 7u);
  const __m256i lanes =
      _mm256_setr_epi32(0 ^ flip, 1 ^ flip, 2 ^ flip, 3 ^ flip, 4 ^ flip, 5 ^ flip, 6 ^ flip, 7 ^ flip);
  const std::uint64_t block_flip = x_mask >> 3, block_z = z_mask >> 3;
  alignas(32) double sign[8];
  for (unsigned l = 0; l < 8; ++l) sign[l] = (std::popcount(l & z_mask & 7u) & 1) ? -1.0 : 1.0;
  const __m256d sign_lo = _mm256_load_pd(sign), sign_hi = _mm256_load_pd(sign + 4);
  auto lo = [](__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); };
  auto hi = [](__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); };
  return ParallelSum(nblocks, [&](std::size_t begin, std::size_t end) {
    __m256d acc = _mm256_setzero_pd();
    for (std::size_t k = begin; k < end; ++k) {
      const __m256 are = _mm256_load_ps(d[k].re), aim = _mm256_load_ps(d[k].im);
      const __m256 sre = _mm256_permutevar8x32_ps(_mm256_load_ps(d[k ^ block_flip].re), lanes);
      const __m256 sim = _mm256_permutevar8x32_ps(_mm256_load_ps(d[k ^ block_flip].im), lanes);
      // Re(conj(s) a) = s.re a.re + s.im a.im; Im(conj(s) a) = s.re a.im - s.im a.re.
      __m256d p_lo, p_hi;
      if (imaginary) {
        p_lo = _mm256_fmsub_pd(lo(sre), lo(aim), _mm256_mul_pd(lo(sim), lo(are)));
        p_hi = _mm256_fmsub_pd(hi(sre), hi(aim), _mm256_mul_pd(hi(sim), hi(are)));
      } else {
        p_lo = _mm256_fmadd_pd(lo(sre), lo(are), _mm256_mul_pd(lo(sim), lo(aim)));
        p_hi = _mm256_fmadd_pd(hi(sre), hi(are), _mm256_mul_pd(hi(sim), hi(aim)));
      }
      const __m256d part = _mm256_fmadd_pd(p_lo, sign_lo, _mm256_mul_pd(p_hi, sign_hi));
      acc = (std::popcount(k & block_z) & 1) ? _mm256_sub_pd(acc, part) : _mm256_add_pd(acc, part);
    }
    alignas(32) double out[4];
    _mm256_store_pd(out, acc);
    return (out[0] + out[1]) + (out[2] + out[3]);
  });
}

}  // namespace cpu_pauli

// <Z...Z> over `qubits`: the sum of |a_i|^2 signed by the parity of the
// listed bits of i. The host asks for it when it computes an expectation
// value without shots.
template <class T>
double ParityExpectation(const CpuStateVector<T>& sv, const std::vector<std::size_t>& qubits) {
  std::uint64_t mask = 0;
  for (std::size_t q : qubits) {
    RequireQubitInState("ParityExpectation", q, sv.num_qubits_);
    mask |= std::uint64_t{1} << q;
  }
  if constexpr (std::is_same_v<T, float>) {
    const double parity = cpu_pauli::ParitySum32(sv.BlockData(), sv.data_.size(), mask);
    RequireFiniteState("ParityExpectation", parity);
    return parity;
  }
  const std::uint64_t lane_mask = mask & 3u, block_mask = mask >> 2;
  double lane_sign[4];
  for (unsigned l = 0; l < 4; ++l) lane_sign[l] = (std::popcount(l & lane_mask) & 1) ? -1.0 : 1.0;
  const AmplitudeBlock* const d = sv.data_.data();
  const double parity = ParallelSum(sv.data_.size(), [&](std::size_t begin, std::size_t end) {
    double even = 0.0, odd = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
      const AmplitudeBlock& b = d[k];
      double s = 0.0;
      for (int l = 0; l < 4; ++l) s += lane_sign[l] * (b.re[l] * b.re[l] + b.im[l] * b.im[l]);
      ((std::popcount(k & block_mask) & 1) ? odd : even) += s;
    }
    return even - odd;
  });
  RequireFiniteState("ParityExpectation", parity);
  return parity;
}

namespace cpu_pauli {

// Sum over blocks [begin, end) of (-1)^popcount(k & block_z) times, lane by
// lane, Re or Im of conj(src) a, where src is block k ^ block_flip with its
// lanes l ^ kLaneFlip (the flip's two low bits, fixed per instantiation so
// the lanes move by one permute). Left per lane: the caller signs lanes.
template <unsigned kLaneFlip, bool kImaginary>
__m256d BlockSums(const AmplitudeBlock* d, std::size_t begin, std::size_t end, std::uint64_t block_flip,
                  std::uint64_t block_z) {
  constexpr int kOrder =
      static_cast<int>((0u ^ kLaneFlip) | (1u ^ kLaneFlip) << 2 | (2u ^ kLaneFlip) << 4 | (3u ^ kLaneFlip) << 6);
  __m256d acc = _mm256_setzero_pd();
  for (std::size_t k = begin; k < end; ++k) {
    const __m256d are = _mm256_load_pd(d[k].re), aim = _mm256_load_pd(d[k].im);
    __m256d sre = _mm256_load_pd(d[k ^ block_flip].re), sim = _mm256_load_pd(d[k ^ block_flip].im);
    if constexpr (kLaneFlip != 0) {
      sre = _mm256_permute4x64_pd(sre, kOrder);
      sim = _mm256_permute4x64_pd(sim, kOrder);
    }
    // Re(conj(s) a) = s.re a.re + s.im a.im; Im(conj(s) a) = s.re a.im - s.im a.re.
    const __m256d part = kImaginary ? _mm256_fmsub_pd(sre, aim, _mm256_mul_pd(sim, are))
                                    : _mm256_fmadd_pd(sre, are, _mm256_mul_pd(sim, aim));
    const auto odd = static_cast<long long>(std::popcount(k & block_z) & 1) << 63;
    acc = _mm256_add_pd(acc, _mm256_xor_pd(part, _mm256_castsi256_pd(_mm256_set1_epi64x(odd))));
  }
  return acc;
}

}  // namespace cpu_pauli

// <P> for the Pauli product P with X or Y on the bits of x_mask and Y or Z
// on those of z_mask. P|j> = i^nY (-1)^popcount(j & z_mask) |j ^ x_mask>, so
// <P> = i^nY sum_j (-1)^popcount(j & z_mask) conj(a_{j ^ x_mask}) a_j, real
// for a Hermitian P: one pass over the state, reading each amplitude twice.
// The pass is vectorised by hand: written lane by lane it took 100 us at 16
// qubits, which a noisy observe of many terms pays per term and trajectory.
template <class T>
double PauliExpectation(const CpuStateVector<T>& sv, std::uint64_t x_mask, std::uint64_t z_mask) {
  if ((x_mask | z_mask) >> sv.num_qubits_ != 0) LogAndThrow("", "PauliExpectation: a qubit is not in the state");
  const unsigned quarter_turns = static_cast<unsigned>(std::popcount(x_mask & z_mask)) & 3u;
  // i^nY S is real: Re S, -Im S, -Re S or Im S.
  const bool imaginary = (quarter_turns & 1u) != 0;
  const double sign = quarter_turns == 1 || quarter_turns == 2 ? -1.0 : 1.0;
  if constexpr (std::is_same_v<T, float>) {
    const double sum = cpu_pauli::PauliSum32(sv.BlockData(), sv.data_.size(), x_mask, z_mask, imaginary);
    RequireFiniteState("PauliExpectation", sum);
    return sign * sum;
  }
  const unsigned lane_flip = static_cast<unsigned>(x_mask & 3u);
  const std::uint64_t block_flip = x_mask >> 2;
  const std::uint64_t lane_z = z_mask & 3u, block_z = z_mask >> 2;
  alignas(32) double lane_sign[4];
  for (unsigned l = 0; l < 4; ++l) lane_sign[l] = (std::popcount(l & lane_z) & 1) ? -1.0 : 1.0;
  // One instantiation per lane flip and part taken.
  using Sums = __m256d (*)(const AmplitudeBlock*, std::size_t, std::size_t, std::uint64_t, std::uint64_t);
  static constexpr Sums kSums[8] = {&cpu_pauli::BlockSums<0, false>, &cpu_pauli::BlockSums<1, false>,
                                    &cpu_pauli::BlockSums<2, false>, &cpu_pauli::BlockSums<3, false>,
                                    &cpu_pauli::BlockSums<0, true>,  &cpu_pauli::BlockSums<1, true>,
                                    &cpu_pauli::BlockSums<2, true>,  &cpu_pauli::BlockSums<3, true>};
  const Sums sums = kSums[lane_flip + (imaginary ? 4u : 0u)];
  const AmplitudeBlock* const d = sv.data_.data();
  const double sum = ParallelSum(sv.data_.size(), [&](std::size_t begin, std::size_t end) {
    const __m256d lanes = sums(d, begin, end, block_flip, block_z);
    alignas(32) double out[4];
    _mm256_store_pd(out, _mm256_mul_pd(lanes, _mm256_load_pd(lane_sign)));
    return (out[0] + out[1]) + (out[2] + out[3]);
  });
  RequireFiniteState("PauliExpectation", sum);
  return sign * sum;
}

}  // namespace orbitra
