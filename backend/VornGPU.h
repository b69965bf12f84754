#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/TaskCheck.h"
#include "backend/VornBackend.h"

namespace orbitra {

// The GPU simulator of libnvqir-VornGPU: the shared backend over the
// cuStateVec engine.
template <class ScalarType>
class VornGPU : public VornBackend<ScalarType, Backend::GPU> {
  using Base = VornBackend<ScalarType, Backend::GPU>;
  using Task = typename Base::GateApplicationTask;

 public:
  ~VornGPU() override = default;

  std::string name() const override { return "VornGPU"; }

  nvqir::CircuitSimulator* clone() override { return ThreadInstance(); }

  // The calling thread's own simulator, destroyed at thread exit. The host
  // never destroys the simulators it obtains, so one per thread is reused.
  static VornGPU* ThreadInstance() {
    thread_local static std::unique_ptr<VornGPU> simulator = std::make_unique<VornGPU>();
    return simulator.get();
  }

  // exp(i theta P), which is what the host's decomposition applies, in one
  // cuStateVec call with the controls. The decomposition stays where its
  // gates matter: traced (drawn) kernels, a noise model that may attach
  // channels to them, and runs whose random steps are being recorded.
  bool ExpPauliOnEngine(double theta, const std::vector<std::size_t>& controls, const std::vector<std::size_t>& qubits,
                        const cudaq::spin_op_term& term) override {
    const auto* ctx = this->Context();
    const auto* model = this->NoiseModel();
    if ((ctx && ctx->name == "tracer") || (model && !model->empty()) || this->program_.Recording()) return false;
    if (term.is_identity() || term.num_ops() != qubits.size()) return false;  // the host's answers
    const GpuPauliWord word = PauliWord(term, qubits);
    if (word.qubits.empty()) return false;
    this->flushGateQueue();
    this->DeferringGateErrors([&] { this->state_vector_.ApplyPauliRotation(theta, word, controls); });
    return true;
  }

  // Widest matrix a task may carry (targets per application), as on the CPU.
  static constexpr std::size_t kMaxArity = StateVector<ScalarType, Backend::GPU>::kMaxMatrixTargets;

 protected:
  bool ComputesObserve() const override { return true; }

  // Every term's expectation from the amplitudes, in a few device calls,
  // where that is the run's answer: not with shots (the host samples each
  // term in its basis) nor with noise (each term is averaged over
  // trajectories of the recorded steps).
  std::optional<std::vector<double>> TermExpectations(const cudaq::spin_op& op) override {
    const auto* ctx = this->Context();
    const int shots = ctx && ctx->shots > 0 ? static_cast<int>(ctx->shots) : 0;
    const auto* model = this->NoiseModel();
    if (shots > 0 || (model && !model->empty()) || this->program_.Recording() || this->state_vector_.num_qubits_ == 0)
      return std::nullopt;
    std::vector<GpuPauliWord> words;
    std::vector<bool> identity;
    for (const auto& term : op) {
      identity.push_back(term.is_identity());
      if (identity.back()) continue;
      std::vector<std::size_t> targets;
      for (const auto& factor : term) targets.push_back(factor.target());
      words.push_back(PauliWord(term, targets));
    }
    const std::vector<double> computed = this->state_vector_.PauliExpectations(words);
    std::vector<double> values;
    std::size_t next = 0;
    for (bool id : identity) values.push_back(id ? 1.0 : computed[next++]);
    return values;
  }

  // The term's non-identity factors, the k-th on qubits[k].
  static GpuPauliWord PauliWord(const cudaq::spin_op_term& term, const std::vector<std::size_t>& qubits) {
    GpuPauliWord word;
    std::size_t k = 0;
    for (const auto& factor : term) {
      const cudaq::pauli p = factor.as_pauli();
      const std::size_t q = qubits[k++];
      if (p == cudaq::pauli::I) continue;
      word.paulis.push_back(p == cudaq::pauli::X   ? CUSTATEVEC_PAULI_X
                            : p == cudaq::pauli::Y ? CUSTATEVEC_PAULI_Y
                                                   : CUSTATEVEC_PAULI_Z);
      word.qubits.push_back(static_cast<std::int32_t>(q));
    }
    return word;
  }

  // Matrices over three or more targets go to cuStateVec whole, one call per
  // group of targets; one- and two-qubit tasks take the shared dispatch.
  void applyGate(const Task& task) override {
    CheckTask(task.matrix.size(), task.controls, task.targets, this->state_vector_.num_qubits_, kMaxArity);
    const std::size_t m = MatrixArity(task.matrix.size());
    if (m <= 2) return Base::applyGate(task);
    for (std::size_t i = 0; i < task.targets.size(); i += m) {
      const std::vector<std::size_t> group(task.targets.begin() + static_cast<long>(i),
                                           task.targets.begin() + static_cast<long>(i + m));
      this->state_vector_.ApplyMatrix(group, task.matrix, task.controls);
    }
  }
};

}  // namespace orbitra
