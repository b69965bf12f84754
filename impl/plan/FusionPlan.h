#pragma once

#include <algorithm>
#include <cstddef>
#include <variant>
#include <vector>

#include "impl/gates/SweepDiagonal.h"
#include "impl/gates/SweepKQ.h"
#include "impl/gates/SweepRotation.h"
#include "impl/plan/GateFusion.h"
#include "impl/state/AmplitudeBlock.h"
#include "support/ParallelFor.h"

namespace orbitra {

// Cache blocking: a run of steps whose qubits all lie below chunk_qubits (or
// that are diagonal, acting on each amplitude alone) is applied to one chunk
// of 2^chunk_qubits amplitudes at a time, so the whole run costs one trip to
// memory instead of one per step.
// On a QFT of 24 qubits it took the fused sweeps from 3.75 s to 2.73 s
// (bench/fusion_bench.cpp; chunk sizes of 13 to 18 qubits measured within
// the noise of each other).
struct PlanOptions {
  std::size_t chunk_qubits = 16;
  bool chunking = true;
};

namespace plan {

struct Step {
  std::variant<std::monostate, kernels::DenseKQ, kernels::DiagonalKQ, kernels::PhaseMaskKQ, kernels::RotationKQ,
               kernels::DiagonalWindowsKQ>
      kernel;
  std::size_t gate = 0;      // the single gate, when kernel is empty
  std::size_t top = 0;       // highest qubit
  bool convertible = false;  // a single gate our kernels can take in a chunk
  bool diagonal = false;     // acts on each amplitude alone: any chunk may take it
};

inline std::size_t Top(const std::vector<std::size_t>& qubits) {
  return qubits.empty() ? 0 : *std::max_element(qubits.begin(), qubits.end());
}

inline kernels::PhaseMaskKQ PhaseMask(const FusionGate& g) {
  std::size_t mask = 0;
  for (std::size_t q : g.qubits) mask |= std::size_t{1} << q;
  return kernels::PhaseMaskKQ(mask, g.diag.back());
}

// d holds blocks [first, first + nblocks) of the state.
inline void Run(const Step& s, AmplitudeBlock* d, std::size_t nblocks, std::size_t first = 0) {
  if (const auto* k = std::get_if<kernels::DenseKQ>(&s.kernel)) return kernels::SweepDense(*k, d, nblocks);
  if (const auto* k = std::get_if<kernels::DiagonalKQ>(&s.kernel)) return kernels::SweepDiagonal(*k, d, nblocks, first);
  if (const auto* k = std::get_if<kernels::PhaseMaskKQ>(&s.kernel))
    return kernels::SweepPhaseMask(*k, d, nblocks, first);
  if (const auto* k = std::get_if<kernels::RotationKQ>(&s.kernel)) return kernels::SweepRotation(*k, d, nblocks);
  if (const auto* k = std::get_if<kernels::DiagonalWindowsKQ>(&s.kernel))
    return kernels::SweepDiagonalWindows(*k, d, nblocks, first);
}

}  // namespace plan

// Applies the fused ops in order to the state d of nblocks blocks. Single
// gates go to single(gate) (the gate-by-gate path) except phase masks, which
// get the kernel that touches only what they change, and gates inside a
// cache-blocked run, which our kernels take as matrices. Permutations (X,
// CX, SWAP) keep their own kernels and end a run: their moves cost less than
// a dense sweep's arithmetic.
template <class Single>
void RunPlan(const std::vector<FusedOp>& ops, const std::vector<FusionGate>& gates, AmplitudeBlock* d,
             std::size_t nblocks, Single&& single, const PlanOptions& options = {}) {
  using plan::Step;
  std::vector<Step> steps(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const FusedOp& op = ops[i];
    Step& s = steps[i];
    if (op.kind == FusedOp::Kind::Dense) {
      s.kernel.emplace<kernels::DenseKQ>(op.qubits, op.values);
      s.top = plan::Top(op.qubits);
    } else if (op.kind == FusedOp::Kind::Windows) {
      s.kernel = op.windows;
      s.diagonal = true;
    } else if (op.kind == FusedOp::Kind::Rotations) {
      s.kernel = op.rotation;
      s.top = plan::Top(op.qubits);
    } else if (op.kind == FusedOp::Kind::Diagonal) {
      s.kernel.emplace<kernels::DiagonalKQ>(op.qubits, op.values);
      s.top = plan::Top(op.qubits);
      s.diagonal = true;
    } else {
      const FusionGate& g = gates[op.gate];
      s.gate = op.gate;
      s.top = plan::Top(g.qubits);
      s.diagonal = g.diagonal && !g.opaque;
      if (fusion::IsPhaseMask(g))
        s.kernel = plan::PhaseMask(g);
      else
        s.convertible = !g.opaque && !fusion::IsMonomial(g);
    }
  }
  // At most one parallel grain: the sweeps inside a chunk then run serially.
  std::size_t chunk_qubits = options.chunk_qubits;
  while ((std::size_t{1} << (chunk_qubits - 2)) > kernels::kGrainBlocks) --chunk_qubits;
  const std::size_t chunk_blocks = std::size_t{1} << (chunk_qubits - 2);
  const bool chunked = options.chunking && nblocks > chunk_blocks;
  auto low = [&](const Step& s) {
    return s.diagonal || (s.top < chunk_qubits && (s.convertible || !std::holds_alternative<std::monostate>(s.kernel)));
  };
  for (std::size_t i = 0; i < steps.size();) {
    std::size_t j = i;
    if (chunked)
      while (j < steps.size() && low(steps[j])) ++j;
    if (j - i < 2) {
      const Step& s = steps[i];
      if (std::holds_alternative<std::monostate>(s.kernel))
        single(s.gate);
      else
        plan::Run(s, d, nblocks);
      ++i;
      continue;
    }
    // Singles in the run become matrices our kernels apply to a chunk.
    for (std::size_t k = i; k < j; ++k) {
      Step& s = steps[k];
      if (!std::holds_alternative<std::monostate>(s.kernel)) continue;
      const FusionGate& g = gates[s.gate];
      if (g.diagonal)
        s.kernel.emplace<kernels::DiagonalKQ>(g.qubits, g.diag);
      else
        s.kernel.emplace<kernels::DenseKQ>(g.qubits, g.rows);
    }
    ParallelFor(nblocks / chunk_blocks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c)
        for (std::size_t k = i; k < j; ++k) plan::Run(steps[k], d + c * chunk_blocks, chunk_blocks, c * chunk_blocks);
    });
    i = j;
  }
}

}  // namespace orbitra
