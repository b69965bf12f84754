#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "impl/gates/SweepRemap.h"
#include "impl/plan/FusionPlan.h"
#include "impl/plan/GateFusion.h"
#include "impl/plan/RemapSchedule.h"
#include "support/ThreadPool.h"

namespace orbitra {

// A remapped flush ready to run: per segment the exchange that starts it
// and its steps, all kernels on physical bits; the steps of the leading
// local run go through the chunk of each row as the exchange completes it.
struct RemapPlan {
  struct Segment {
    std::vector<FusionGate> gates;
    std::vector<plan::Step> steps;
    std::optional<kernels::BitSwapKQ> swap;
    std::size_t local = 0;  // steps [0, local) are chunk-local
  };
  std::vector<Segment> segments;
};

namespace remap {

inline std::optional<kernels::BitSwapKQ> ToBitSwap(const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                                                   std::size_t chunk_qubits) {
  if (pairs.empty()) return std::nullopt;
  kernels::BitSwapKQ s;
  s.chunk_bits = chunk_qubits - 2;
  // Ascending chunk bits: the rows of a group then hold their partners side
  // by side.
  auto sorted = pairs;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [l, h] : sorted) {
    s.low.push_back(l - 2);
    s.high.push_back(h - 2);
  }
  return s;
}

// Whether the fused exchange serves the pool: it spreads tiles, and a state
// of one tile would keep the other threads idle.
inline bool Fused(const kernels::BitSwapKQ& s, std::size_t nblocks) {
  return ThreadPool::Instance().Threads() == 1 || (nblocks >> (s.chunk_bits + s.K())) >= 2;
}

}  // namespace remap

// Plans each segment of the schedule with plan(gates) -> fused ops.
template <class PlanOps>
RemapPlan BuildRemapPlan(remap::Schedule schedule, std::size_t chunk_qubits, PlanOps&& plan_ops) {
  RemapPlan out;
  for (remap::Segment& s : schedule.segments) {
    RemapPlan::Segment seg;
    seg.gates = std::move(s.gates);
    seg.steps = BuildSteps(plan_ops(seg.gates), seg.gates);
    for (plan::Step& step : seg.steps) plan::ToKernel(step, seg.gates);
    while (seg.local < seg.steps.size() && plan::Local(seg.steps[seg.local], chunk_qubits)) ++seg.local;
    seg.swap = remap::ToBitSwap(s.swaps, chunk_qubits);
    out.segments.push_back(std::move(seg));
  }
  return out;
}

namespace remap {

// Memory passes of a segment; runs it too when d is given.
inline double Segment(RemapPlan::Segment& seg, AmplitudeBlock* d, std::size_t nblocks, const PlanOptions& options) {
  const std::size_t chunk_qubits = plan::ChunkQubits(options), chunk_blocks = std::size_t{1} << (chunk_qubits - 2);
  double passes = 0.0;
  std::size_t next = 0;
  if (seg.swap && seg.local > 0 && Fused(*seg.swap, nblocks)) {
    passes += kernels::BitSwapThenPasses(*seg.swap);
    if (d)
      kernels::SweepBitSwapThen(*seg.swap, d, nblocks, [&](AmplitudeBlock* c, std::size_t blocks, std::size_t first) {
        for (std::size_t k = 0; k < seg.local; ++k) plan::Run(seg.steps[k], c, blocks, first);
      });
    next = seg.local;
  } else {
    if (seg.swap) {
      passes += seg.swap->Passes();
      if (d) kernels::SweepBitSwap(*seg.swap, d, nblocks);
    }
    if (seg.local > 1) {
      passes += 1.0;
      if (d) plan::RunChunked(seg.steps, 0, seg.local, d, nblocks, chunk_blocks);
      next = seg.local;
    }
  }
  if (next == seg.steps.size()) return passes;
  std::vector<plan::Step> rest(std::make_move_iterator(seg.steps.begin() + static_cast<long>(next)),
                               std::make_move_iterator(seg.steps.end()));
  auto none = [](std::size_t) {};  // every step is a kernel
  if (d)
    passes += RunSteps(rest, seg.gates, d, nblocks, none, options);
  else
    passes += plan::StepsPasses(rest, seg.gates, nblocks, options);
  seg.steps.resize(next);
  std::move(rest.begin(), rest.end(), std::back_inserter(seg.steps));
  return passes;
}

}  // namespace remap

// Memory passes of the plan, or (with d) the plan applied to the state d of
// nblocks blocks, returning the passes made. The state ends in the host's
// order.
inline double RunRemapPlan(RemapPlan& p, AmplitudeBlock* d, std::size_t nblocks, const PlanOptions& options) {
  double passes = 0.0;
  for (RemapPlan::Segment& seg : p.segments) passes += remap::Segment(seg, d, nblocks, options);
  return passes;
}

inline double RemapPlanPasses(RemapPlan& p, std::size_t nblocks, const PlanOptions& options) {
  return RunRemapPlan(p, nullptr, nblocks, options);
}

}  // namespace orbitra
