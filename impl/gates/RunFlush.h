#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "impl/gates/RunRemapPlan.h"
#include "impl/gates/RunSteps.h"
#include "impl/plan/FlushPlan.h"
#include "impl/state/AmplitudeBlock.h"

// Runs a planned flush (impl/plan/FlushPlan.h) on the CPU's block kernels.
namespace orbitra {

// Applies a planned flush to the state d; returns the memory passes made.
template <class Single>
double RunFlush(FlushPlan& p, const std::vector<FusionGate>& gates, AmplitudeBlock* d, std::size_t nblocks,
                Single&& single, const PlanOptions& options) {
  if (p.remapped) return RunRemapPlan(*p.remapped, d, nblocks, options);
  return RunSteps(p.steps, gates, d, nblocks, std::forward<Single>(single), options);
}

}  // namespace orbitra
