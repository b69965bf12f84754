#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "impl/plan/DenseKQ.h"
#include "impl/plan/DiagonalKQ.h"
#include "impl/plan/DiagonalWindowsKQ.h"
#include "impl/plan/GateFusion.h"
#include "impl/plan/PhaseMaskKQ.h"
#include "impl/plan/RotationKQ.h"
#include "impl/state/SweepGrain.h"

namespace orbitra {

// Cache blocking: a run of steps whose qubits all lie below chunk_qubits (or
// that are diagonal, acting on each amplitude alone) is applied to one chunk
// of 2^chunk_qubits amplitudes at a time, so the whole run costs one trip to
// memory instead of one per step.
// On a QFT of 24 qubits it took the fused sweeps from 3.75 s to 2.73 s
// (bench/fusion_bench.cpp; chunk sizes of 13 to 18 qubits measured within
// the noise of each other).
// Remapping: when a flush has work on the qubits above the chunk, their
// index bits are exchanged with chunk bits inside a pass that applies gates
// (impl/plan/RemapPlan.h), from remap_min_high qubits above the chunk on.
// Below that the state sits in the last-level cache, where passes are cheap
// and the remapped plan's extra arithmetic shows: the 20-layer layered
// circuit took 141 ms of processor time remapped against 121 ms at 20
// qubits, 605 against 635 ms at 22 and 3.0 against 3.2 s at 24
// (bench/remap_bench.cpp, one thread, a loaded machine).
struct PlanOptions {
  std::size_t chunk_qubits = 16;
  bool chunking = true;
  bool remapping = true;
  std::size_t remap_min_high = 6;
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

}  // namespace plan

// The ops as steps: kernels where the plan made them, single gates
// otherwise (phase masks get the kernel that touches only what they change).
inline std::vector<plan::Step> BuildSteps(const std::vector<FusedOp>& ops, const std::vector<FusionGate>& gates) {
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
  return steps;
}

namespace plan {

// A single gate as a matrix our kernels apply (to a chunk, or under a
// remapping where the host's gate would name the wrong bits).
inline void ToKernel(Step& s, const std::vector<FusionGate>& gates) {
  if (!std::holds_alternative<std::monostate>(s.kernel)) return;
  const FusionGate& g = gates[s.gate];
  if (g.diagonal)
    s.kernel.emplace<kernels::DiagonalKQ>(g.qubits, g.diag);
  else
    s.kernel.emplace<kernels::DenseKQ>(g.qubits, g.rows);
}

// At most one parallel grain: the sweeps inside a chunk then run serially.
inline std::size_t ChunkQubits(const PlanOptions& options) {
  std::size_t chunk_qubits = std::max<std::size_t>(options.chunk_qubits, 2);
  while ((std::size_t{1} << (chunk_qubits - 2)) > kernels::kGrainBlocks) --chunk_qubits;
  return chunk_qubits;
}

// Whether a chunk of 2^chunk_qubits amplitudes can take the step.
inline bool Local(const Step& s, std::size_t chunk_qubits) {
  return s.diagonal || (s.top < chunk_qubits && (s.convertible || !std::holds_alternative<std::monostate>(s.kernel)));
}

// Memory passes of a step applied on its own: a full sweep is 1.
inline double StepPasses(const Step& s, const std::vector<FusionGate>& gates) {
  if (std::holds_alternative<std::monostate>(s.kernel) || std::holds_alternative<kernels::PhaseMaskKQ>(s.kernel))
    return fusion::SingleCost(gates[s.gate]);
  return 1.0;
}

// The runs RunSteps makes: [begin, end) pairs, a run of one being a step
// applied alone.
inline std::vector<std::pair<std::size_t, std::size_t>> Runs(std::span<const Step> steps, std::size_t nblocks,
                                                             const PlanOptions& options) {
  const std::size_t chunk_qubits = ChunkQubits(options);
  const bool chunked = options.chunking && nblocks > (std::size_t{1} << (chunk_qubits - 2));
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < steps.size();) {
    std::size_t j = i;
    if (chunked)
      while (j < steps.size() && Local(steps[j], chunk_qubits)) ++j;
    if (j - i < 2) j = i + 1;
    runs.emplace_back(i, j);
    i = j;
  }
  return runs;
}

// Memory passes of the steps as RunSteps applies them.
inline double StepsPasses(std::span<const Step> steps, const std::vector<FusionGate>& gates, std::size_t nblocks,
                          const PlanOptions& options) {
  double passes = 0.0;
  for (const auto& [i, j] : Runs(steps, nblocks, options)) passes += j - i == 1 ? StepPasses(steps[i], gates) : 1.0;
  return passes;
}

}  // namespace plan

}  // namespace orbitra
