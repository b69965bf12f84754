#pragma once

#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "impl/gates/SweepDiagonal.h"
#include "impl/gates/SweepDiagonalWindows.h"
#include "impl/gates/SweepKQ.h"
#include "impl/gates/SweepRotation.h"
#include "impl/plan/FusionPlan.h"
#include "impl/state/AmplitudeBlock.h"
#include "support/ParallelFor.h"

// Runs planned steps (impl/plan/FusionPlan.h) on the CPU's block kernels.
namespace orbitra {

namespace plan {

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

// Steps [i, j) (all kernels) applied one chunk at a time.
inline void RunChunked(const std::vector<Step>& steps, std::size_t i, std::size_t j, AmplitudeBlock* d,
                       std::size_t nblocks, std::size_t chunk_blocks) {
  ParallelFor(nblocks / chunk_blocks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c)
      for (std::size_t k = i; k < j; ++k) Run(steps[k], d + c * chunk_blocks, chunk_blocks, c * chunk_blocks);
  });
}

}  // namespace plan

// Applies the steps in order to the state d of nblocks blocks and returns
// the memory passes made. Single gates go to single(gate) (the gate-by-gate
// path) except inside a cache-blocked run, where our kernels take them as
// matrices. Permutations (X, CX, SWAP) keep their own kernels and end a run:
// their moves cost less than a dense sweep's arithmetic.
template <class Single>
double RunSteps(std::vector<plan::Step>& steps, const std::vector<FusionGate>& gates, AmplitudeBlock* d,
                std::size_t nblocks, Single&& single, const PlanOptions& options = {}) {
  const std::size_t chunk_blocks = std::size_t{1} << (plan::ChunkQubits(options) - 2);
  double passes = 0.0;
  for (const auto& [i, j] : plan::Runs(steps, nblocks, options)) {
    if (j - i == 1) {
      const plan::Step& s = steps[i];
      if (std::holds_alternative<std::monostate>(s.kernel))
        single(s.gate);
      else
        plan::Run(s, d, nblocks);
      passes += plan::StepPasses(s, gates);
      continue;
    }
    for (std::size_t k = i; k < j; ++k) plan::ToKernel(steps[k], gates);
    plan::RunChunked(steps, i, j, d, nblocks, chunk_blocks);
    passes += 1.0;
  }
  return passes;
}

// Applies the fused ops in order to the state d of nblocks blocks; returns
// the memory passes made.
template <class Single>
double RunPlan(const std::vector<FusedOp>& ops, const std::vector<FusionGate>& gates, AmplitudeBlock* d,
               std::size_t nblocks, Single&& single, const PlanOptions& options = {}) {
  std::vector<plan::Step> steps = BuildSteps(ops, gates);
  return RunSteps(steps, gates, d, nblocks, std::forward<Single>(single), options);
}

}  // namespace orbitra
