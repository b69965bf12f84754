#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/Backend.h"
#include "backend/FactoryGates.h"
#include "backend/ParamsToArgs.h"
#include "backend/TaskCheck.h"
#include "gates/ApplyParameters.h"
#include "gates/GateFactory.h"
#include "gates/Gates.h"
#include "impl/state/CpuParityExpectation.h"
#include "impl/state/StateVector.h"
#include "nvqir/CircuitSimulator.h"
#include "support/rng/Xoshiro256Rng.h"

namespace orbitra {

// Plugs the engine into the host's simulator base class. The host keeps all
// bookkeeping; the backend keeps only the state, the generator and the
// gate factory. Abstract: the concrete class supplies clone().
template <class ScalarType, Backend B>
class VornBackend : public nvqir::CircuitSimulatorBase<ScalarType> {
 protected:
  using Base = nvqir::CircuitSimulatorBase<ScalarType>;
  using GateApplicationTask = typename Base::GateApplicationTask;

 public:
  VornBackend() : rng_(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {
    for (int type : kRegisteredGateTypes) gate_factory_.RegisterGate(static_cast<GateType>(type));
  }
  ~VornBackend() override = default;

  // Gates queued before a reset must act before it: flush first, so reset
  // keeps the kernel's program order.
  void resetQubit(const std::size_t q) override {
    this->flushGateQueue();
    state_vector_.Reset(q, &rng_);
  }

  // Shot counts by bit string (sampled qubits in the order given), with the
  // <Z...Z> estimate the host reads for expectation values. Without shots
  // (the host passes 0 for an exact expectation) only <Z...Z> is returned,
  // computed from the amplitudes.
  cudaq::ExecutionResult sample(const std::vector<std::size_t>& qubits, const int shots) override {
    if (shots < 1) return cudaq::ExecutionResult(ParityExpectation(state_vector_, qubits));
    state_vector_.Sample(qubits, &rng_, static_cast<std::size_t>(shots));
    const std::vector<std::vector<bool>> shots_taken = state_vector_.samples_;
    std::unordered_map<std::vector<bool>, std::size_t> counts;
    for (const auto& bits : shots_taken) ++counts[bits];
    cudaq::ExecutionResult result;
    double parity_sum = 0.0;
    for (const auto& [bits, count] : counts) {
      std::string text(bits.size(), '0');
      std::size_t ones = 0;
      for (std::size_t k = 0; k < bits.size(); ++k)
        if (bits[k]) {
          text[k] = '1';
          ++ones;
        }
      parity_sum += (ones & 1 ? -1.0 : 1.0) * static_cast<double>(count);
      result.appendResult(text, count);
    }
    result.expectationValue = parity_sum / static_cast<double>(shots);
    return result;
  }

  std::string name() const override { return "Vorn"; }

 protected:
  void addQubitToState() override { state_vector_.Resize(state_vector_.num_qubits_ + 1); }
  void deallocateStateImpl() override { state_vector_.Resize(0); }

  bool measureQubit(const std::size_t q) override {
    state_vector_.Measure({static_cast<long>(q)}, {0}, &rng_);
    return state_vector_.classical_bits_[0];
  }

  void applyGate(const GateApplicationTask& task) override {
    CheckTask(task.matrix.size(), task.controls, task.targets, state_vector_.num_qubits_);
    if (task.controls.empty())
      applyTask(task);
    else
      applyControlTask(task);
  }

  void setToZeroState() override { state_vector_.SetInitialState(); }

 public:
  // The host hands two-qubit matrices over in its least-significant-first
  // ordering (the first target indexes the low bit), while a two-qubit gate
  // takes its first qubit as the high bit: matrix-route pairs are reversed.
  void applyTask(const GateApplicationTask& task) {
    const auto [gate, stride, reversed] = TaskGate(task);
    for (std::size_t i = 0; i < task.targets.size(); i += stride) {
      const std::size_t q0 = task.targets[reversed ? i + 1 : i];
      const std::size_t q1 = stride == 2 ? task.targets[reversed ? i : i + 1] : 0;
      ApplyParameters<ScalarType, B> p(state_vector_, q0, q1);
      gate->Apply(p);
    }
  }

  void applyControlTask(const GateApplicationTask& task) {
    const auto [gate, stride, reversed] = TaskGate(task);
    std::vector<int> qubits(task.controls.begin(), task.controls.end());
    for (std::size_t i = 0; i < task.targets.size(); i += stride) {
      qubits.resize(task.controls.size());
      if (stride == 1) {
        qubits.push_back(static_cast<int>(task.targets[i]));
      } else {
        qubits.push_back(static_cast<int>(task.targets[reversed ? i + 1 : i]));
        qubits.push_back(static_cast<int>(task.targets[reversed ? i : i + 1]));
      }
      ApplyParameters<ScalarType, B> p(state_vector_, task.controls[0], task.targets[i]);
      gate->Control(p, qubits);
    }
  }

 private:
  struct ResolvedGate {
    std::shared_ptr<BaseOperationAbstract<ScalarType, B>> gate;
    std::size_t stride;  // targets per application
    bool reversed;       // a host matrix over a pair: first target is the low bit
  };

  // One gate per task, applied to each of its targets: the factory's cached
  // gate for the names it serves, otherwise one built from the task's matrix.
  ResolvedGate TaskGate(const GateApplicationTask& task) {
    const std::size_t stride = task.matrix.size() == 4 ? 1 : 2;
    const auto found = factory_gate_map_.find(task.operationName);
    if (found != factory_gate_map_.end())
      return {gate_factory_.CreateGate(found->second, paramsToArgs(task.parameters)), stride, false};
    if (stride == 1)
      return {
          std::make_shared<Gate1Q<ScalarType, B>>(std::span<const std::complex<ScalarType>, 4>(task.matrix.data(), 4)),
          stride, false};
    return {
        std::make_shared<Gate2Q<ScalarType, B>>(std::span<const std::complex<ScalarType>, 16>(task.matrix.data(), 16)),
        stride, true};
  }

 protected:
  StateVector<ScalarType, B> state_vector_;
  Xoshiro256Rng rng_;
  GateFactory<ScalarType, B> gate_factory_;
};

}  // namespace orbitra
