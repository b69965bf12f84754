#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/FiniteCheck.h"
#include "backend/TaskCheck.h"
#include "backend/TaskDispatch.h"
#include "backend/ThreadInstance.h"
#include "backend/VornBackend.h"
#include "impl/plan/GateFusion.h"
#include "support/Settings.h"

namespace orbitra {

// The GPU simulator of libnvqir-VornGPU: the shared backend over the
// cuStateVec engine.
template <class ScalarType>
class VornGPU : public VornBackend<ScalarType, Backend::GPU> {
  using Base = VornBackend<ScalarType, Backend::GPU>;
  using Task = typename Base::GateApplicationTask;

 public:
  // VORN_GPU_FUSION=0 applies every gate on its own; 1 to 6 sets the widest
  // product. A bad value fails every run at its first qubit, as on the CPU.
  VornGPU() {
    try {
      const settings::Fusion fusion = settings::GpuFusionFromEnvironment();
      fusion_on_ = fusion.on;
      fusion_limits_.dense = fusion_limits_.diagonal = fusion.max_width;
    } catch (const std::invalid_argument& e) {
      this->RefuseRuns(e.what());
    }
  }
  ~VornGPU() override = default;

  std::string name() const override { return std::is_same_v<ScalarType, float> ? "VornGPU-fp32" : "VornGPU"; }

  static VornGPU* ThreadInstance() { return orbitra::ThreadInstance<VornGPU>(); }
  nvqir::CircuitSimulator* clone() override { return ThreadInstance(); }

  // exp(i theta P), which is what the host's decomposition applies, in one
  // cuStateVec call with the controls. The decomposition stays where its
  // gates matter: traced (drawn) kernels, a noise model that may attach
  // channels to them, and runs whose random steps are being recorded.
  bool ExpPauliOnEngine(double theta, const std::vector<std::size_t>& controls, const std::vector<std::size_t>& qubits,
                        const cudaq::spin_op_term& term) override {
    const auto* ctx = this->Context();
    if ((ctx && ctx->name == "tracer") || this->HasNoiseModel() || this->RecordsSteps()) return false;
    std::size_t factors = 0;
    for ([[maybe_unused]] const auto& factor : term) ++factors;
    if (factors != qubits.size()) return false;  // the host's answer
    const GpuPauliWord word = PauliWord(term, qubits);
    if (word.qubits.empty()) return false;  // the identity: the host's answers
    this->flushGateQueue();
    this->DeferringGateErrors([&] { this->state_vector_.ApplyPauliRotation(theta, word, controls); });
    return true;
  }

  // Widest matrix a task may carry (targets per application), as on the CPU.
  static constexpr std::size_t kMaxArity = StateVector<ScalarType, Backend::GPU>::kMaxMatrixTargets;

  // Products of neighbouring gates, any that fit the width.
  FusionLimits fusion_limits_{settings::kDefaultGpuFusionWidth, settings::kDefaultGpuFusionWidth, true};
  bool fusion_on_ = true;

 protected:
  // The host calls this after each flush of its gate queue: a fault the
  // device has already reported for the queued gates is raised here, by the
  // CUDA error's name, instead of at some later call. It does not wait.
  void synchronize() override { this->state_vector_.CheckAsyncErrors(); }

  bool FusesRun(const std::deque<Task>& tasks) const override { return fusion_on_ && tasks.size() >= 2; }
  std::size_t MaxArity() const override { return kMaxArity; }

  bool ComputesObserve() const override { return true; }

  // Every term's expectation from the amplitudes, in a few device calls,
  // where that is the answer (VornBackend::ObservesExactly): not with shots,
  // and under noise only on each trajectory's state.
  std::optional<std::vector<double>> TermExpectations(const cudaq::spin_op& op) override {
    if (!this->ObservesExactly()) return std::nullopt;
    std::vector<GpuPauliWord> words;
    std::vector<bool> identity;
    for (const auto& term : op) {
      std::vector<std::size_t> targets;
      for (const auto& factor : term) targets.push_back(factor.target());
      GpuPauliWord word = PauliWord(term, targets);
      identity.push_back(word.qubits.empty());
      if (!identity.back()) words.push_back(std::move(word));
    }
    const std::vector<double> computed = this->state_vector_.PauliExpectations(words);
    std::vector<double> values;
    std::size_t next = 0;
    for (bool id : identity) values.push_back(id ? 1.0 : computed[next++]);
    return values;
  }

  // A term measured with shots as the host measures it (basis change, the
  // term's qubits sampled in its order, basis restored), with the basis
  // change as one product each way rather than a gate per qubit and a flush.
  // Changed in place and back: a copy would cost the same pass and a second
  // buffer the size of the state.
  std::optional<cudaq::ExecutionResult> TermShots(const cudaq::spin_op_term& term) override {
    const int shots = this->ObserveShots();
    if (shots < 1 || this->HasNoiseModel() || this->RecordsSteps() || this->state_vector_.num_qubits_ == 0)
      return std::nullopt;
    using C = std::complex<double>;
    const double r = M_SQRT1_2;
    // H for X; rx(pi/2) for Y, the host's own basis changes.
    const std::array<C, 4> h{C(r), C(r), C(r), C(-r)}, rx{C(r), C(0, -r), C(0, -r), C(r)};
    std::vector<std::size_t> measured, changed;
    std::vector<C> forward{C(1)};
    for (const auto& factor : term) {
      const cudaq::pauli p = factor.as_pauli();
      if (p == cudaq::pauli::I) continue;
      measured.push_back(factor.target());
      if (p == cudaq::pauli::Z) continue;
      // The new qubit is the high bit of the product's index.
      const std::array<C, 4>& m = p == cudaq::pauli::X ? h : rx;
      const std::size_t d = std::size_t{1} << changed.size();
      std::vector<C> grown(4 * d * d);
      for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t b = 0; b < 2; ++b)
          for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j)
              grown[(a * d + i) * 2 * d + b * d + j] = m[a * 2 + b] * forward[i * d + j];
      forward = std::move(grown);
      changed.push_back(factor.target());
    }
    if (measured.empty() || changed.size() > StateVector<ScalarType, Backend::GPU>::kMaxMatrixTargets)
      return std::nullopt;
    auto& sv = this->state_vector_;
    if (!changed.empty()) sv.ApplyMatrix(changed, forward);
    cudaq::ExecutionResult taken = this->SampleState(measured, shots);
    if (!changed.empty()) {
      const std::size_t d = std::size_t{1} << changed.size();
      std::vector<C> back(d * d);
      for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) back[i * d + j] = std::conj(forward[j * d + i]);
      sv.ApplyMatrix(changed, back);
    }
    return taken;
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

  // Applies tasks[0, count) as products, one cuStateVec call each. A
  // controlled two-qubit application keeps its own path, which announces
  // itself on standard output.
  void ApplyFused(const std::deque<Task>& tasks, std::size_t count) override {
    std::vector<std::pair<std::size_t, std::size_t>> source;  // (task, first target)
    const auto gates = FusionGatesOf(tasks, count, source, [&](const Task& task, std::size_t i, std::size_t m) {
      // Products are formed in double precision, whatever the state's.
      FusionGate gate;
      if constexpr (std::is_same_v<ScalarType, double>) {
        gate = ApplicationGate(task.matrix, task.controls, &task.targets[i], m, fusion_limits_);
      } else {
        const std::vector<std::complex<double>> widened(task.matrix.begin(), task.matrix.end());
        gate = ApplicationGate(widened, task.controls, &task.targets[i], m, fusion_limits_);
      }
      if (m == 2 && !task.controls.empty()) gate.opaque = true;
      return gate;
    });
    auto& sv = this->state_vector_;
    for (const FusedOp& op : FuseGates(gates, fusion_limits_)) {
      if (op.kind == FusedOp::Kind::Dense) {
        sv.ApplyMatrix(op.qubits, op.values);
      } else if (op.kind == FusedOp::Kind::Diagonal) {
        const std::size_t dim = op.values.size();
        std::vector<std::complex<double>> rows(dim * dim);
        for (std::size_t i = 0; i < dim; ++i) rows[i * dim + i] = op.values[i];
        sv.ApplyMatrix(op.qubits, rows);
      } else {
        const auto [t, i] = source[op.gate];
        ApplyTargetGroup(tasks[t], i, [&](const Task& one) { applyGate(one); });
      }
    }
  }

  // Matrices over three or more targets go to cuStateVec whole, one call per
  // group of targets; one- and two-qubit tasks take the shared dispatch.
  void applyGate(const Task& task) override {
    CheckTask(task.matrix.size(), task.controls, task.targets, this->state_vector_.num_qubits_, kMaxArity);
    const std::size_t m = MatrixArity(task.matrix.size());
    if (m <= 2) return Base::applyGate(task);
    ForEachTargetGroup(task, [&](std::size_t i, std::size_t) {
      this->state_vector_.ApplyMatrix(TargetGroup(task, i, m), task.matrix, task.controls);
    });
  }
};

}  // namespace orbitra
