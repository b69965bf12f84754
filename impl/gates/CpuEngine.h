/*
 * Adapts the engine interface to the CPU kernels: each method passes the block-laid coefficients
 * of the gate's matrix, the kernel kind and the state's block array to the matching sweep, control
 * or parallel routine in kernels. Apply checks qubit positions itself, while the controlled paths
 * leave the checking to SortedPositions in ControlledCpu.
 */
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "impl/gates/ControlledCpu.h"
#include "impl/gates/CpuEngineMatrix.h"
#include "impl/gates/EngineTemplates.h"
#include "impl/gates/KernelKind.h"
#include "impl/gates/ParallelCpu.h"
#include "impl/gates/Sweep1Q.h"
#include "impl/gates/Sweep2Q.h"
#include "impl/state/StateVector.h"
#include "support/Backend.h"

namespace orbitra {

namespace kernels {
// Throws std::out_of_range for any position not below n, e.g. q = 5 in a 5-qubit state.
inline void CheckPosition(std::size_t q, std::size_t n) {
  if (q >= n)
    throw std::out_of_range("Apply: qubit position " + std::to_string(q) + " is outside the state of " +
                            std::to_string(n) + " qubits");
}
}  // namespace kernels

// The CPU engine: 256-bit kernels on the block layout. Each call picks the
// kernel set once and runs a sweep compiled for it.
template <class T>
struct Engine1Q<T, Backend::CPU> {
  using Matrix = EngineMatrix<T, 1, Backend::CPU>;
  using State = StateVector<T, Backend::CPU>;

  static void Apply(const Matrix& m, Kernel1Q kind, State& sv, std::size_t t) {
    kernels::CheckPosition(t, sv.num_qubits_);
    // The sweep gets the number of blocks in data_; the qubit count serves only the check above.
    kernels::Sweep1Q(kind, m.Laid256().Coefficients(), sv.data_.data(), sv.data_.size(), t);
  }

  // qubits = controls..., target
  static void Control(const Matrix& m, Kernel1Q kind, State& sv, const std::vector<int>& qubits) {
    // No check here: Control1Q throws for an empty list or a position outside 0..n-1, and applies
    // nothing when a position repeats.
    kernels::Control1Q(kind, m.Laid256().Coefficients(), sv.data_.data(), sv.num_qubits_, qubits);
  }

  static void ParallelX(State& sv, const std::vector<std::size_t>& targets) {
    kernels::ParallelX(sv.data_.data(), sv.data_.size(), sv.num_qubits_, targets);
  }
  static void ParallelY(State& sv, const std::vector<std::size_t>& targets) {
    kernels::ParallelY(sv.data_.data(), sv.data_.size(), sv.num_qubits_, targets);
  }
  static void ParallelZ(State& sv, const std::vector<std::size_t>& targets) {
    kernels::ParallelZ(sv.data_.data(), sv.data_.size(), sv.num_qubits_, targets);
  }
  static void ParallelP(const Matrix& m, T lambda, State& sv, const std::vector<std::size_t>& targets) {
    // lambda is passed along with the coefficients, while the GPU engine uses only the matrix.
    kernels::ParallelP(m.Laid256().Coefficients(), lambda, sv.data_.data(), sv.data_.size(), sv.num_qubits_, targets);
  }
};

template <class T>
struct Engine2Q<T, Backend::CPU> {
  using Matrix = EngineMatrix<T, 2, Backend::CPU>;
  using State = StateVector<T, Backend::CPU>;

  static void Apply(const Matrix& m, Kernel2Q kind, State& sv, std::size_t q0, std::size_t q1) {
    kernels::CheckPosition(q0, sv.num_qubits_);
    kernels::CheckPosition(q1, sv.num_qubits_);
    kernels::Sweep2Q(kind, m.Laid256().Coefficients(), sv.data_.data(), sv.data_.size(), q0, q1);
  }

  // qubits = controls..., q0, q1
  static void Control(const Matrix& m, Kernel2Q kind, State& sv, const std::vector<int>& qubits) {
    // Control2Q throws for fewer than two entries and applies nothing when any two positions
    // coincide, q0 == q1 included.
    kernels::Control2Q(kind, m.Laid256().Coefficients(), sv.data_.data(), sv.num_qubits_, qubits);
  }
};

}  // namespace orbitra
