#pragma once

// The host's pre-sampled trajectories (cudaq.ptsbe, CUDA-Q 0.14 and later)
// as Vorn runs them: the trace becomes one program of gate runs and noise
// sites, and each trajectory the unitaries it takes at those sites, so the
// trajectory runner grows them as one tree.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/HostAdapter.h"

#if VORN_HOST_BATCHES

#include "backend/NoiseChannel.h"
#include "backend/TrajectoryProgram.h"
#include "nvqir/Gates.h"

namespace orbitra {

template <class Task>
struct BatchPlan {
  TrajectoryProgram<Task> program;
  // Per trajectory that has shots: (step, unitary) at the sites where it
  // takes one that is not the identity, in step order.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> draws;
  // Its index in the batch.
  std::vector<std::size_t> trajectories;
};

template <class ScalarType, class Task>
BatchPlan<Task> PlanBatch(const cudaq::ptsbe::PTSBatch& batch) {
  using cudaq::ptsbe::TraceInstructionType;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  BatchPlan<Task> plan;
  std::vector<std::size_t> step_of(batch.trace.size(), kNone);
  std::deque<Task> gates;
  std::size_t steps = 0;
  for (std::size_t i = 0; i < batch.trace.size(); ++i) {
    const auto& inst = batch.trace[i];
    if (inst.type == TraceInstructionType::Gate) {
      std::vector<std::complex<ScalarType>> matrix;
      try {
        matrix = nvqir::getGateByName<ScalarType>(nvqir::getGateNameFromString(inst.name),
                                                  std::vector<ScalarType>(inst.params.begin(), inst.params.end()));
      } catch (const std::runtime_error&) {
        throw std::invalid_argument("Vorn: a batch of pre-sampled trajectories takes the host's named gates; \"" +
                                    inst.name + "\" is not one");
      }
      std::vector<ScalarType> params(inst.params.begin(), inst.params.end());
      gates.emplace_back(inst.name, matrix, inst.controls, inst.targets, params);
      continue;
    }
    if (inst.type != TraceInstructionType::Noise) continue;  // measurements: the batch's own
    if (!inst.channel)
      throw std::invalid_argument("Vorn: the batch's noise entry \"" + inst.name + "\" has no channel");
    if (!gates.empty()) {
      plan.program.AddGates(std::exchange(gates, {}));
      ++steps;
    }
    std::vector<std::size_t> qubits(inst.controls);
    qubits.insert(qubits.end(), inst.targets.begin(), inst.targets.end());
    NoiseSite site = MakeNoiseSite(*inst.channel, qubits, "\"" + inst.name + "\"");
    // The host drew these ahead, which it can only do for mixtures.
    if (!site.mixture)
      throw std::invalid_argument("Vorn: the batch's channel \"" + inst.name + "\" is not a mixture of unitaries");
    plan.program.AddSite(std::move(site));
    step_of[i] = steps++;
  }
  plan.program.AddGates(std::move(gates));
  const auto& program_steps = plan.program.Steps();
  for (std::size_t t = 0; t < batch.trajectories.size(); ++t) {
    const auto& trajectory = batch.trajectories[t];
    if (trajectory.num_shots == 0) continue;
    std::vector<std::pair<std::size_t, std::size_t>> draws;
    for (const auto& selection : trajectory.kraus_selections) {
      const std::size_t at = selection.circuit_location;
      if (at >= step_of.size() || step_of[at] == kNone)
        throw std::invalid_argument("Vorn: trajectory " + std::to_string(trajectory.trajectory_id) +
                                    " chooses at entry " + std::to_string(at) + " of the trace, not a noise channel");
      const NoiseSite& site = *program_steps[step_of[at]].site;
      if (selection.kraus_operator_index >= site.ops.size())
        throw std::invalid_argument("Vorn: trajectory " + std::to_string(trajectory.trajectory_id) +
                                    " chooses operator " + std::to_string(selection.kraus_operator_index) + " of " +
                                    std::to_string(site.ops.size()) + " at entry " + std::to_string(at));
      if (!site.identity[selection.kraus_operator_index])
        draws.emplace_back(step_of[at], selection.kraus_operator_index);
    }
    std::sort(draws.begin(), draws.end());
    plan.draws.push_back(std::move(draws));
    plan.trajectories.push_back(t);
  }
  return plan;
}

}  // namespace orbitra

#endif
