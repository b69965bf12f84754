#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "impl/gates/ControlledCpu.h"
#include "impl/gates/CpuEngine.h"
#include "impl/gates/DenseKQ32.h"
#include "impl/gates/EngineTemplates.h"
#include "impl/gates/KernelKind.h"
#include "impl/gates/SweepDense32.h"
#include "impl/gates/SweepDiagonal32.h"
#include "impl/state/StateVector.h"
#include "support/Backend.h"

namespace orbitra {

// The CPU engine on single-precision blocks. A gate's matrix is kept as the
// gate library gives it and laid out for the eight-lane kernels per call:
// the target decides which lanes pair up.
template <std::size_t N>
class CpuEngineMatrix32 {
 public:
  static constexpr std::size_t kDim = std::size_t{1} << N;
  static constexpr std::size_t kEntries = kDim * kDim;

  void Set(const std::array<std::complex<float>, kEntries>& rows) { rows_ = rows; }
  std::complex<float> Entry(std::size_t r, std::size_t c) const {
    if (r >= kDim || c >= kDim) throw std::out_of_range("EngineMatrix::Entry: row or column out of range");
    return rows_[r * kDim + c];
  }
  std::vector<std::complex<double>> Rows() const { return {rows_.begin(), rows_.end()}; }

 private:
  std::array<std::complex<float>, kEntries> rows_{};
};

template <>
class EngineMatrix<float, 1, Backend::CPU> : public CpuEngineMatrix32<1> {};
template <>
class EngineMatrix<float, 2, Backend::CPU> : public CpuEngineMatrix32<2> {};

namespace kernels {

// rows on `targets` (bit j of the local index = targets[j]) where every
// control is 1: on the compiled kernels when all of it fits one group.
inline void ApplyControlled32(StateVector<float, Backend::CPU>& sv, const std::vector<std::size_t>& targets,
                              const std::vector<std::complex<double>>& rows, const std::vector<std::size_t>& controls) {
  if (controls.empty() || targets.size() + controls.size() > DenseKQ32::kMaxCompiled) {
    std::size_t mask = 0;
    for (std::size_t c : controls) mask |= std::size_t{1} << c;
    return SweepDense32(DenseKQ32(targets, rows, mask), sv.BlockData(), sv.data_.size());
  }
  const auto [qubits, full] = WithControls(targets, rows, controls);
  SweepDense32(DenseKQ32(qubits, full), sv.BlockData(), sv.data_.size());
}

// The checked list `controls..., own targets` split in two; empty when a
// position repeats (nothing is then applied).
inline bool SplitControls32(const std::vector<int>& qubits, std::size_t own, std::size_t n,
                            std::vector<std::size_t>& controls) {
  if (SortedPositions(qubits, n).empty()) return false;
  controls.assign(qubits.begin(), qubits.end() - static_cast<long>(own));
  return true;
}

}  // namespace kernels

template <>
struct Engine1Q<float, Backend::CPU> {
  using Matrix = EngineMatrix<float, 1, Backend::CPU>;
  using State = StateVector<float, Backend::CPU>;

  static void Apply(const Matrix& m, Kernel1Q, State& sv, std::size_t t) {
    kernels::CheckPosition(t, sv.num_qubits_);
    kernels::SweepDense32(kernels::DenseKQ32({t}, m.Rows()), sv.BlockData(), sv.data_.size());
  }

  // qubits = controls..., target
  static void Control(const Matrix& m, Kernel1Q, State& sv, const std::vector<int>& qubits) {
    if (qubits.empty()) throw std::invalid_argument("Control: the qubit list needs the target");
    std::vector<std::size_t> controls;
    if (!kernels::SplitControls32(qubits, 1, sv.num_qubits_, controls)) return;
    kernels::ApplyControlled32(sv, {static_cast<std::size_t>(qubits.back())}, m.Rows(), controls);
  }

  static void ParallelX(State& sv, const std::vector<std::size_t>& targets) { Each(sv, targets, false); }
  static void ParallelY(State& sv, const std::vector<std::size_t>& targets) { Each(sv, targets, true); }
  static void ParallelZ(State& sv, const std::vector<std::size_t>& targets) {
    for (std::size_t t : targets) {
      kernels::CheckPosition(t, sv.num_qubits_);
      kernels::SweepPhaseMask32(std::size_t{1} << t, -1.0, sv.BlockData(), sv.data_.size());
    }
  }
  static void ParallelP(const Matrix& m, float, State& sv, const std::vector<std::size_t>& targets) {
    for (std::size_t t : targets) {
      kernels::CheckPosition(t, sv.num_qubits_);
      kernels::SweepPhaseMask32(std::size_t{1} << t, m.Entry(1, 1), sv.BlockData(), sv.data_.size());
    }
  }

 private:
  // X or Y on each target: off-diagonal entries (1, 1) or (-i, i).
  static void Each(State& sv, const std::vector<std::size_t>& targets, bool y) {
    const std::vector<std::complex<double>> rows =
        y ? std::vector<std::complex<double>>{0.0, {0.0, -1.0}, {0.0, 1.0}, 0.0}
          : std::vector<std::complex<double>>{0.0, 1.0, 1.0, 0.0};
    for (std::size_t t : targets) {
      kernels::CheckPosition(t, sv.num_qubits_);
      kernels::SweepDense32(kernels::DenseKQ32({t}, rows), sv.BlockData(), sv.data_.size());
    }
  }
};

template <>
struct Engine2Q<float, Backend::CPU> {
  using Matrix = EngineMatrix<float, 2, Backend::CPU>;
  using State = StateVector<float, Backend::CPU>;

  // q0 is the high bit of the matrix index; q0 == q1 applies nothing.
  static void Apply(const Matrix& m, Kernel2Q, State& sv, std::size_t q0, std::size_t q1) {
    kernels::CheckPosition(q0, sv.num_qubits_);
    kernels::CheckPosition(q1, sv.num_qubits_);
    if (q0 == q1) return;
    kernels::SweepDense32(kernels::DenseKQ32({q1, q0}, m.Rows()), sv.BlockData(), sv.data_.size());
  }

  // qubits = controls..., q0, q1
  static void Control(const Matrix& m, Kernel2Q, State& sv, const std::vector<int>& qubits) {
    if (qubits.size() < 2) throw std::invalid_argument("Control: the qubit list needs both gate qubits");
    std::vector<std::size_t> controls;
    if (!kernels::SplitControls32(qubits, 2, sv.num_qubits_, controls)) return;
    const auto q0 = static_cast<std::size_t>(qubits[qubits.size() - 2]);
    const auto q1 = static_cast<std::size_t>(qubits.back());
    kernels::ApplyControlled32(sv, {q1, q0}, m.Rows(), controls);
  }
};

}  // namespace orbitra
