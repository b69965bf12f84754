#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "impl/gates/RunSteps.h"
#include "impl/gates/SweepRemap.h"
#include "impl/plan/FusionPlan.h"
#include "impl/plan/RemapPlan.h"
#include "impl/state/AmplitudeBlock.h"

// Runs a remapped flush (impl/plan/RemapPlan.h) on the CPU's block kernels.
namespace orbitra {

namespace remap {

// Runs a segment on the state d; returns the passes made, which
// SegmentPasses foretold.
inline double RunSegment(RemapPlan::Segment& seg, AmplitudeBlock* d, std::size_t nblocks, const PlanOptions& options) {
  const std::size_t chunk_blocks = std::size_t{1} << (plan::ChunkQubits(options) - 2);
  const SegmentShape shape = Shape(seg, nblocks);
  double passes = 0.0;
  if (shape.fused) {
    passes += kernels::BitSwapThenPasses(*seg.swap);
    kernels::SweepBitSwapThen(*seg.swap, d, nblocks, [&](AmplitudeBlock* c, std::size_t blocks, std::size_t first) {
      for (std::size_t k = 0; k < seg.local; ++k) plan::Run(seg.steps[k], c, blocks, first);
    });
  } else {
    if (seg.swap) {
      passes += seg.swap->Passes();
      kernels::SweepBitSwap(*seg.swap, d, nblocks);
    }
    if (shape.chunked) {
      passes += 1.0;
      plan::RunChunked(seg.steps, 0, seg.local, d, nblocks, chunk_blocks);
    }
  }
  const std::size_t next = shape.rest;
  if (next == seg.steps.size()) return passes;
  std::vector<plan::Step> rest(std::make_move_iterator(seg.steps.begin() + static_cast<long>(next)),
                               std::make_move_iterator(seg.steps.end()));
  auto none = [](std::size_t) {};  // every step is a kernel
  passes += RunSteps(rest, seg.gates, d, nblocks, none, options);
  seg.steps.resize(next);
  std::move(rest.begin(), rest.end(), std::back_inserter(seg.steps));
  return passes;
}

}  // namespace remap

// Applies the plan to the state d of nblocks blocks and returns the passes
// made. The state ends in the host's order.
inline double RunRemapPlan(RemapPlan& p, AmplitudeBlock* d, std::size_t nblocks, const PlanOptions& options) {
  double passes = 0.0;
  for (RemapPlan::Segment& seg : p.segments) passes += remap::RunSegment(seg, d, nblocks, options);
  return passes;
}

}  // namespace orbitra
