#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "impl/plan/BitSwapKQ.h"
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

// How a segment runs: the exchange fused with the chunk-local steps, or the
// exchange on its own and those steps cache-blocked after it (when there is
// more than one); the steps from rest on then run as RunSteps takes them.
struct SegmentShape {
  bool fused = false;
  bool chunked = false;
  std::size_t rest = 0;
};

inline SegmentShape Shape(const RemapPlan::Segment& seg, std::size_t nblocks) {
  if (seg.swap && seg.local > 0 && Fused(*seg.swap, nblocks)) return {true, false, seg.local};
  if (seg.local > 1) return {false, true, seg.local};
  return {};
}

// Memory passes of a segment as it will run.
inline double SegmentPasses(const RemapPlan::Segment& seg, std::size_t nblocks, const PlanOptions& options) {
  const SegmentShape shape = Shape(seg, nblocks);
  double passes = 0.0;
  if (shape.fused) {
    passes += kernels::BitSwapThenPasses(*seg.swap);
  } else {
    if (seg.swap) passes += seg.swap->Passes();
    if (shape.chunked) passes += 1.0;
  }
  if (shape.rest == seg.steps.size()) return passes;
  return passes + plan::StepsPasses(std::span(seg.steps).subspan(shape.rest), seg.gates, nblocks, options);
}

}  // namespace remap

// Memory passes of the plan run on a state of nblocks blocks.
inline double RemapPlanPasses(const RemapPlan& p, std::size_t nblocks, const PlanOptions& options) {
  double passes = 0.0;
  for (const RemapPlan::Segment& seg : p.segments) passes += remap::SegmentPasses(seg, nblocks, options);
  return passes;
}

}  // namespace orbitra
