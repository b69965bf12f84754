#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "impl/state/CpuStateVector.h"
#include "impl/state/StateChecks.h"
#include "support/LogAndThrow.h"
#include "support/ParallelFor.h"

namespace orbitra {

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

// <P> for the Pauli product P with X or Y on the bits of x_mask and Y or Z
// on those of z_mask. P|j> = i^nY (-1)^popcount(j & z_mask) |j ^ x_mask>, so
// <P> = i^nY sum_j (-1)^popcount(j & z_mask) conj(a_{j ^ x_mask}) a_j, real
// for a Hermitian P: one pass over the state, reading each amplitude twice.
template <class T>
double PauliExpectation(const CpuStateVector<T>& sv, std::uint64_t x_mask, std::uint64_t z_mask) {
  if ((x_mask | z_mask) >> sv.num_qubits_ != 0) LogAndThrow("", "PauliExpectation: a qubit is not in the state");
  const unsigned quarter_turns = static_cast<unsigned>(std::popcount(x_mask & z_mask)) & 3u;
  // i^nY S is real: Re S, -Im S, -Re S or Im S.
  const bool imaginary = (quarter_turns & 1u) != 0;
  const double sign = quarter_turns == 1 || quarter_turns == 2 ? -1.0 : 1.0;
  const std::uint64_t lane_flip = x_mask & 3u, block_flip = x_mask >> 2;
  const std::uint64_t lane_z = z_mask & 3u, block_z = z_mask >> 2;
  double lane_sign[4];
  for (unsigned l = 0; l < 4; ++l) lane_sign[l] = (std::popcount(l & lane_z) & 1) ? -1.0 : 1.0;
  const AmplitudeBlock* const d = sv.data_.data();
  const double sum = ParallelSum(sv.data_.size(), [&](std::size_t begin, std::size_t end) {
    double acc = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
      const AmplitudeBlock& a = d[k];
      const AmplitudeBlock& src = d[k ^ block_flip];
      double s = 0.0;
      for (unsigned l = 0; l < 4; ++l) {
        const unsigned m = l ^ static_cast<unsigned>(lane_flip);
        const double part =
            imaginary ? src.re[m] * a.im[l] - src.im[m] * a.re[l] : src.re[m] * a.re[l] + src.im[m] * a.im[l];
        s += lane_sign[l] * part;
      }
      acc += (std::popcount(k & block_z) & 1) ? -s : s;
    }
    return acc;
  });
  RequireFiniteState("PauliExpectation", sum);
  return sign * sum;
}

}  // namespace orbitra
