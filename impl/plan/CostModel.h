#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "impl/plan/FusionGate.h"

// What the planners weigh: the cost of a sweep, measured on this engine's
// kernels, relative to one pass over the state.
namespace orbitra {

namespace fusion {

// Relative memory traffic of applying a gate on its own (a full sweep is 1).
// A phase mask reads only the blocks whose block-level bits are all 1.
inline double SingleCost(const FusionGate& g) {
  if (!IsPhaseMask(g)) return 1.0;
  std::size_t block_level = 0;
  for (std::size_t q : g.qubits) block_level += q >= 2;
  return 1.0 / static_cast<double>(std::size_t{1} << block_level);
}

// Cost of one dense sweep over m qubits relative to a memory pass, single
// thread: the arithmetic per block in cache (Dense/m:*/n:14 in
// bench/fusion_bench.cpp: 5.4, 8.5, 17, 36, 55 ns for m = 1..5) against a
// streaming pass at 2^24 amplitudes (about 9.5 ns per block).
inline double DenseCost(std::size_t m) {
  static constexpr double kCost[] = {1.0, 1.0, 1.0, 2.0, 3.8, 5.8, 25.0};
  return m < std::size(kCost) ? kCost[m] : 1e9;
}

}  // namespace fusion

// Relative cost of a plan's sweeps, a dense complex product of two qubits
// in cache being 1. Measured per pass on a cached chunk of 2^15 amplitudes,
// single thread: complex product of two qubits 3.2 cycles per amplitude,
// real 2.5; rotations on one, two and three qubits 1.2, 1.3 and 2.1 (four,
// on AVX-512 only, weighed as three); a diagonal table about 1.2.
inline double PlanCost(const std::vector<FusedOp>& ops, const std::vector<FusionGate>& gates) {
  double cost = 0.0;
  for (const FusedOp& op : ops) switch (op.kind) {
      case FusedOp::Kind::Single:
        cost += fusion::SingleCost(gates[op.gate]);
        break;
      case FusedOp::Kind::Diagonal:
      case FusedOp::Kind::Windows:
        cost += 0.4;
        break;
      case FusedOp::Kind::Rotations:
        cost += op.rotation.k < 3 ? 0.4 : 0.66;
        break;
      case FusedOp::Kind::Dense: {
        const bool real = std::all_of(op.values.begin(), op.values.end(), [](Complex e) { return e.imag() == 0.0; });
        cost += fusion::DenseCost(op.qubits.size()) * (real ? 0.8 : 1.0);
        break;
      }
    }
  return cost;
}

}  // namespace orbitra
