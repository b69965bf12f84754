#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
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

  std::string name() const override { return std::is_same_v<ScalarType, float> ? "VornGPU-fp32" : "VornGPU"; }

  nvqir::CircuitSimulator* clone() override { return ThreadInstance(); }

  // The calling thread's own simulator, destroyed at thread exit. The host
  // never destroys the simulators it obtains, so one per thread is reused.
  static VornGPU* ThreadInstance() {
    thread_local static std::unique_ptr<VornGPU> simulator = std::make_unique<VornGPU>();
    return simulator.get();
  }

  // Widest matrix a task may carry (targets per application), as on the CPU.
  static constexpr std::size_t kMaxArity = StateVector<ScalarType, Backend::GPU>::kMaxMatrixTargets;

 protected:
  // The host calls this after each flush of its gate queue: a fault the
  // device has already reported for the queued gates is raised here, by the
  // CUDA error's name, instead of at some later call. It does not wait.
  void synchronize() override { this->state_vector_.CheckAsyncErrors(); }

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
