#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "impl/plan/FusionPlan.h"
#include "impl/plan/GateFusion.h"
#include "impl/plan/RemapPlan.h"
#include "impl/plan/RemapSchedule.h"
#include "impl/plan/RotationPlan.h"
#include "support/SimdPath.h"

namespace orbitra {

// How a flush is planned.
struct FlushOptions {
  FusionLimits limits;
  PlanOptions plan;
  // Rotation passes from this many qubits on (backend/VornCPU.h says why).
  std::size_t rotation_min_qubits = 16;
};

// The flush options for the kernels this CPU runs. Remapping pays only
// beside three-qubit rotation passes. With four (AVX-512) the plain plan
// makes 30% fewer passes, and the remapped segments' partial layers cost
// more in cache than the passes they save: the 20-layer layered circuit
// took 1.07 and 1.08 times the plain plan's time at 24 and 26 qubits on one
// thread, 1.15 and 1.06 on two (Xeon, bench/remap_bench.cpp); with
// three-qubit passes it took 0.95 at 24 and 26 qubits there, 0.94 to 0.98
// on an AMD EPYC.
inline FlushOptions CpuFlushOptions() {
  FlushOptions o;
  if (simd::UseAvx512()) o.limits.rotation = 4;
  o.plan.remapping = o.limits.rotation < 4;
  return o;
}

// The gates of a flush over n qubits as fused products or rotation passes,
// whichever the cost model prefers.
inline std::vector<FusedOp> PlanOps(const std::vector<FusionGate>& gates, std::size_t n, const FlushOptions& o) {
  std::vector<FusedOp> ops = FuseGates(gates, o.limits);
  if (n >= o.rotation_min_qubits)
    if (auto planned = PlanRotations(gates, o.limits, n); planned && PlanCost(*planned, gates) < PlanCost(ops, gates))
      ops = std::move(*planned);
  return ops;
}

// A flush ready to run: either steps in the host's order, or remapped.
struct FlushPlan {
  std::vector<plan::Step> steps;
  std::optional<RemapPlan> remapped;
  double passes = 0.0;  // memory passes it will make
};

// Plans the gates for a state of n qubits in nblocks blocks. Remapping is
// taken where it saves more than a pass.
inline FlushPlan PlanFlush(const std::vector<FusionGate>& gates, std::size_t n, std::size_t nblocks,
                           const FlushOptions& o) {
  FlushPlan out;
  out.steps = BuildSteps(PlanOps(gates, n, o), gates);
  out.passes = plan::StepsPasses(out.steps, gates, nblocks, o.plan);
  const std::size_t chunk = plan::ChunkQubits(o.plan);
  if (!o.plan.remapping || !o.plan.chunking || n < chunk + o.plan.remap_min_high) return out;
  auto schedule = remap::ScheduleRemap(gates, n, chunk);
  if (!schedule) return out;
  RemapPlan remapped =
      BuildRemapPlan(std::move(*schedule), chunk, [&](const std::vector<FusionGate>& g) { return PlanOps(g, n, o); });
  const double passes = RemapPlanPasses(remapped, nblocks, o.plan);
  if (passes + 1.0 < out.passes) {
    out.remapped = std::move(remapped);
    out.passes = passes;
  }
  return out;
}

}  // namespace orbitra
