#pragma once

#include <complex>
#include <cstddef>
#include <stdexcept>
#include <variant>
#include <vector>

#include "impl/gates/DenseKQ32.h"
#include "impl/gates/SweepDense32.h"
#include "impl/gates/SweepDiagonal32.h"
#include "impl/gates/SweepDiagonalWindows32.h"
#include "impl/gates/SweepRotation32.h"
#include "impl/plan/FusionGate.h"
#include "impl/plan/FusionPlan.h"
#include "impl/state/FloatBlock.h"
#include "support/ParallelFor.h"

// Runs a flush's planned ops (fused products, rotation passes and diagonal
// windows: impl/plan/FlushPlan.h, PlanOps) on single-precision blocks.
namespace orbitra {

namespace plan32 {

struct PhaseMask32 {
  std::size_t mask;
  std::complex<double> phase;
};

// A fused op as a single-precision kernel, or a gate left to the gate path
// (one too wide for a product).
struct Step32 {
  std::variant<std::monostate, kernels::DenseKQ32, kernels::DiagonalKQ32, PhaseMask32, kernels::RotationKQ,
               kernels::DiagonalWindowsKQ32>
      kernel;
  std::size_t gate = 0;
  std::size_t top = 0;
  bool diagonal = false;  // acts on each amplitude alone: any chunk may take it
};

inline Step32 ToStep(const FusedOp& op, const std::vector<FusionGate>& gates) {
  Step32 s;
  if (op.kind == FusedOp::Kind::Dense) {
    s.kernel.emplace<kernels::DenseKQ32>(op.qubits, op.values);
    s.top = plan::Top(op.qubits);
  } else if (op.kind == FusedOp::Kind::Diagonal) {
    s.kernel.emplace<kernels::DiagonalKQ32>(op.qubits, op.values);
    s.top = plan::Top(op.qubits);
    s.diagonal = true;
  } else if (op.kind == FusedOp::Kind::Single) {
    const FusionGate& g = gates[op.gate];
    s.gate = op.gate;
    s.top = plan::Top(g.qubits);
    if (fusion::IsPhaseMask(g)) {
      std::size_t mask = 0;
      for (std::size_t q : g.qubits) mask |= std::size_t{1} << q;
      s.kernel = PhaseMask32{mask, g.diag.back()};
      s.diagonal = true;
    } else if (!g.opaque && g.diagonal) {
      s.kernel.emplace<kernels::DiagonalKQ32>(g.qubits, g.diag);
      s.diagonal = true;
    } else if (!g.opaque) {
      s.kernel.emplace<kernels::DenseKQ32>(g.qubits, g.rows);
    }
  } else if (op.kind == FusedOp::Kind::Rotations) {
    s.kernel = op.rotation;
    s.top = plan::Top(op.qubits);
  } else {
    s.kernel.emplace<kernels::DiagonalWindowsKQ32>(op.windows);
    s.diagonal = true;
  }
  return s;
}

// d holds blocks [first, first + nblocks) of the state, and every qubit of
// the step unless it is diagonal.
inline void Run(const Step32& s, FloatBlock* d, std::size_t nblocks, std::size_t first = 0) {
  if (const auto* k = std::get_if<kernels::DenseKQ32>(&s.kernel)) return kernels::SweepDense32(*k, d, nblocks);
  if (const auto* k = std::get_if<kernels::DiagonalKQ32>(&s.kernel))
    return kernels::SweepDiagonal32(*k, d, nblocks, first);
  if (const auto* k = std::get_if<PhaseMask32>(&s.kernel))
    return kernels::SweepPhaseMask32(k->mask, k->phase, d, nblocks, first);
  if (const auto* k = std::get_if<kernels::RotationKQ>(&s.kernel)) return kernels::SweepRotation32(*k, d, nblocks);
  if (const auto* k = std::get_if<kernels::DiagonalWindowsKQ32>(&s.kernel))
    return kernels::SweepDiagonalWindows32(*k, d, nblocks, first);
}

}  // namespace plan32

// Applies the ops in order to the state d of nblocks blocks and returns the
// memory passes made. Gates without a kernel go to single(gate). Runs of
// kernels whose qubits all lie below chunk_qubits (at least 3; 0 for none),
// or that are diagonal, are applied one chunk at a time: one trip to memory
// for the run.
template <class Single>
double RunOps32(const std::vector<FusedOp>& ops, const std::vector<FusionGate>& gates, FloatBlock* d,
                std::size_t nblocks, std::size_t chunk_qubits, Single&& single) {
  std::vector<plan32::Step32> steps;
  steps.reserve(ops.size());
  for (const FusedOp& op : ops) steps.push_back(plan32::ToStep(op, gates));
  const std::size_t chunk_blocks = chunk_qubits >= 3 ? std::size_t{1} << (chunk_qubits - 3) : nblocks;
  auto local = [&](const plan32::Step32& s) {
    return !std::holds_alternative<std::monostate>(s.kernel) && (s.diagonal || s.top < chunk_qubits);
  };
  double passes = 0.0;
  for (std::size_t i = 0; i < steps.size();) {
    std::size_t j = i + 1;
    if (nblocks > chunk_blocks && local(steps[i]))
      while (j < steps.size() && local(steps[j])) ++j;
    if (j - i == 1) {
      if (std::holds_alternative<std::monostate>(steps[i].kernel))
        single(steps[i].gate);
      else
        plan32::Run(steps[i], d, nblocks);
    } else {
      ParallelFor(nblocks / chunk_blocks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c)
          for (std::size_t k = i; k < j; ++k)
            plan32::Run(steps[k], d + c * chunk_blocks, chunk_blocks, c * chunk_blocks);
      });
    }
    passes += 1.0;
    i = j;
  }
  return passes;
}

}  // namespace orbitra
