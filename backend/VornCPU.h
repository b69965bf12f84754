#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "backend/SampleResult.h"
#include "backend/StateSampling.h"
#include "backend/TaskCheck.h"
#include "backend/TaskDispatch.h"
#include "backend/ThreadInstance.h"
#include "backend/VornBackend.h"
#include "impl/gates/RunFlush.h"
#include "impl/gates/RunOps32.h"
#include "impl/gates/SweepDense32.h"
#include "impl/gates/SweepDiagonal.h"
#include "impl/gates/SweepDiagonal32.h"
#include "impl/gates/SweepKQ.h"
#include "impl/plan/FlushPlan.h"
#include "impl/plan/GateFusion.h"
#include "support/Settings.h"

namespace orbitra {

// The CPU simulator of libnvqir-Vorn. Over-aligned like its state vector.
// At a flush it takes the host's queued gates together and applies them as
// fused products (impl/plan/GateFusion.h); it also applies matrices over three
// or more targets.
template <class ScalarType>
class alignas(32) VornCPU : public VornBackend<ScalarType, Backend::CPU> {
  using Base = VornBackend<ScalarType, Backend::CPU>;
  using Task = typename Base::GateApplicationTask;
  static constexpr bool kFloat = std::is_same_v<ScalarType, float>;

 public:
  // VORN_FUSION=0 applies every gate on its own (as the host queued it); a
  // number from 1 to 5 sets the widest dense product. VORN_ROTATIONS=0 turns
  // rotation passes off. Any other value makes every run fail at its first
  // qubit (support/Settings.h): never a silent fallback to a slower path.
  // VORN_SIMD=avx2 keeps to the AVX2 kernels where AVX-512 ones exist.
  VornCPU() {
    try {
      const settings::Fusion fusion = settings::FusionFromEnvironment();
      if (!fusion.on) fusion_min_qubits_ = static_cast<std::size_t>(-1);
      if (!settings::RotationsFromEnvironment()) rotation_min_qubits_ = static_cast<std::size_t>(-1);
      simd::SetUseAvx512(settings::SimdFromEnvironment() == settings::Simd::kAvx512);
      const FlushOptions cpu = CpuFlushOptions();
      fusion_limits_ = cpu.limits;
      fusion_limits_.dense = fusion.max_width;
      plan_options_ = cpu.plan;
    } catch (const std::invalid_argument& e) {
      this->RefuseRuns(e.what());
    }
  }
  ~VornCPU() override = default;

  std::string name() const override { return kFloat ? "Vorn-fp32" : Base::name(); }

  static VornCPU* ThreadInstance() { return orbitra::ThreadInstance<VornCPU>(); }
  nvqir::CircuitSimulator* clone() override { return ThreadInstance(); }

  // Widest matrix a task may carry (targets per application).
  static constexpr std::size_t kMaxArity = 10;

  FusionLimits fusion_limits_;
  PlanOptions plan_options_;
  // Rotation passes where they cost less than dense products
  // (impl/plan/RotationPlan.h); VORN_ROTATIONS=0 turns them off. Below 16
  // qubits planning them costs more than they save: the 20-layer random
  // circuit took 3.1 ms with them against 2.6 ms without at 14 qubits, 6.5
  // against 9.2 ms at 16 (bench/fusion_bench.cpp, Mid/).
  std::size_t rotation_min_qubits_ = 16;
  // Below this many qubits a sweep costs less than planning products: a
  // 20-layer random circuit, fused against one gate per sweep, single
  // thread, took 0.88 / 0.77 ms at 8 qubits, 1.17 / 1.76 ms at 10 and
  // 1.83 / 5.23 ms at 12 (bench/fusion_bench.cpp, Small/).
  std::size_t fusion_min_qubits_ = 12;

  // Memory passes over the state (a pass reads and writes every amplitude
  // once) of the last fused flush, and of all of them since the simulator
  // was made: what the plan costs in trips to memory, for benchmarks and
  // tests.
  double flush_passes_ = 0.0;
  double passes_ = 0.0;

 protected:
  // Matrices over three or more targets run on the k-qubit kernels; phases
  // of the all-ones state (Z, S, T, R1 and their controlled forms) on the
  // kernel that touches only those amplitudes; the rest as before.
  void applyGate(const Task& task) override {
    CheckTask(task.matrix.size(), task.controls, task.targets, this->state_vector_.num_qubits_, kMaxArity);
    RequireFiniteGate(task.operationName, task.parameters, task.matrix);
    ApplyChecked(task);
  }

  // applyGate for a task CheckTask has passed (the flush checks its whole
  // queue up front).
  void ApplyChecked(const Task& task) {
    const std::size_t m = MatrixArity(task.matrix.size());
    const bool phase_mask = IsPhaseMaskMatrix(task.matrix, std::size_t{1} << m);
    if (m <= 2 && !phase_mask) {
      if (task.controls.empty()) return this->applyTask(task);
      return this->applyControlTask(task);
    }
    auto& sv = this->state_vector_;
    if (phase_mask) {
      std::size_t controls = 0;
      for (std::size_t c : task.controls) controls |= std::size_t{1} << c;
      ForEachTargetGroup(task, [&](std::size_t i, std::size_t) {
        std::size_t mask = controls;
        for (std::size_t j = i; j < i + m; ++j) mask |= std::size_t{1} << task.targets[j];
        if constexpr (kFloat)
          kernels::SweepPhaseMask32(mask, task.matrix.back(), sv.BlockData(), sv.data_.size());
        else
          kernels::SweepPhaseMask(kernels::PhaseMaskKQ(mask, task.matrix.back()), sv.data_.data(), sv.data_.size());
      });
      return;
    }
    ForEachTargetGroup(task, [&](std::size_t i, std::size_t) {
      std::vector<std::complex<double>> rows(task.matrix.begin(), task.matrix.end());
      if constexpr (kFloat) {
        std::size_t mask = 0;
        for (std::size_t c : task.controls) mask |= std::size_t{1} << c;
        return kernels::SweepDense32(kernels::DenseKQ32(TargetGroup(task, i, m), std::move(rows), mask), sv.BlockData(),
                                     sv.data_.size());
      }
      kernels::DenseKQ k(TargetGroup(task, i, m), std::move(rows));
      for (std::size_t c : task.controls) k.control_mask |= std::size_t{1} << c;
      kernels::SweepDense(k, sv.data_.data(), sv.data_.size());
    });
  }

  // Runs of two tasks or more are fused from the state size where planning
  // pays.
  bool FusesRun(const std::deque<Task>& tasks) const override {
    return tasks.size() >= 2 && this->state_vector_.num_qubits_ >= fusion_min_qubits_;
  }
  std::size_t MaxArity() const override { return kMaxArity; }

 private:
  // Diagonal with every entry 1 but the last.
  static bool IsPhaseMaskMatrix(const std::vector<std::complex<ScalarType>>& matrix, std::size_t dim) {
    for (std::size_t r = 0; r < dim; ++r)
      for (std::size_t c = 0; c < dim; ++c) {
        const std::complex<ScalarType> want = r != c ? 0.0 : r + 1 < dim ? 1.0 : matrix[r * dim + c];
        if (matrix[r * dim + c] != want) return false;
      }
    return true;
  }

  // Applies tasks[0, count) fused.
  void ApplyFused(const std::deque<Task>& tasks, std::size_t count) override {
    std::vector<std::pair<std::size_t, std::size_t>> source;  // (task, first target)
    const auto gates = FusionGatesOf(tasks, count, source, [&](const Task& task, std::size_t i, std::size_t m) {
      if constexpr (kFloat)
        return ApplicationGate(std::vector<Complex>(task.matrix.begin(), task.matrix.end()), task.controls,
                               &task.targets[i], m, fusion_limits_);
      else
        return ApplicationGate(task.matrix, task.controls, &task.targets[i], m, fusion_limits_);
    });
    auto& sv = this->state_vector_;
    if constexpr (kFloat) {
      // Products formed in double, rounded once when laid out. Rotation
      // passes of up to three block-level qubits (the AVX2 form); no
      // remapping on single precision yet.
      FusionLimits limits = fusion_limits_;
      limits.rotation = std::min<std::size_t>(limits.rotation, 3);
      flush_passes_ =
          RunOps32(PlanOps(gates, sv.num_qubits_, {limits, plan_options_, rotation_min_qubits_}), gates, sv.BlockData(),
                   sv.data_.size(), plan_options_.chunking ? plan::ChunkQubits(plan_options_) : 0, [&](std::size_t g) {
                     const auto [t, i] = source[g];
                     ApplyTargetGroup(tasks[t], i, [&](const Task& one) { ApplyChecked(one); });
                   });
      passes_ += flush_passes_;
      return;
    }
    FlushPlan plan =
        PlanFlush(gates, sv.num_qubits_, sv.data_.size(), {fusion_limits_, plan_options_, rotation_min_qubits_});
    flush_passes_ = RunFlush(
        plan, gates, sv.data_.data(), sv.data_.size(),
        [&](std::size_t g) {
          const auto [t, i] = source[g];
          ApplyTargetGroup(tasks[t], i, [&](const Task& one) { ApplyChecked(one); });
        },
        plan_options_);
    passes_ += flush_passes_;
  }

 protected:
  bool ComputesObserve() const override { return true; }

  // Without shots, each term's expectation in one pass over the amplitudes
  // (of the state, or of each trajectory's): no basis-change gates, nothing
  // undone after.
  std::optional<std::vector<double>> TermExpectations(const cudaq::spin_op& op) override {
    if (!this->ObservesExactly()) return std::nullopt;
    std::vector<double> values;
    for (const auto& term : op) {
      const auto [x, z] = TermMasks(term, this->state_vector_.num_qubits_);
      values.push_back((x | z) != 0 ? PauliExpectation(this->state_vector_, x, z) : 1.0);
    }
    return values;
  }

 public:
  // Counts straight from the drawn basis indices (IndexedShots).
  cudaq::ExecutionResult SampleShots(const std::vector<std::size_t>& qubits, const int shots) override {
    if (auto taken = this->TrajectorySample(qubits, shots)) return std::move(*taken);
    auto& sv = this->state_vector_;
    if (shots < 1) return cudaq::ExecutionResult(ParityExpectation(sv, qubits));
    // The base path refuses qubits out of range (after drawing one shot).
    for (std::size_t q : qubits)
      if (q >= sv.num_qubits_) return Base::SampleState(qubits, shots);
    const auto drawn = sv.SampleIndices(&this->rng_, static_cast<std::size_t>(shots));
    return IndexedShots(drawn, qubits, static_cast<std::size_t>(shots));
  }
};

}  // namespace orbitra
