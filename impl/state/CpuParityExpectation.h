#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "impl/state/CpuStateVector.h"
#include "impl/state/StateChecks.h"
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

}  // namespace orbitra
