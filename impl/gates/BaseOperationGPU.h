/*
 * Routes every GPU gate application through one cuStateVec matrix call. GpuEngineMatrix keeps a
 * gate's entries in row order in host memory and serves as the GPU EngineMatrix. GpuApplyMatrix
 * checks the qubit ids against the state, reverses the targets into cuStateVec's bit order, sizes
 * a workspace and applies the matrix with optional controls. Engine1Q and Engine2Q for the GPU
 * turn the engine interface (a target, or controls followed by targets) into those calls and
 * ignore the kernel kind.
 */
#pragma once

#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "impl/gates/EngineTemplates.h"
#include "impl/gates/KernelKind.h"
#include "impl/state/CuDeviceOwners.h"
#include "impl/state/CuPrecision.h"
#include "impl/state/CuStateVectorCheck.h"
#include "impl/state/StateVector.h"
#include "support/Backend.h"
#include "support/LogAndThrow.h"

namespace orbitra {

// A gate's matrix on the GPU: row order in host memory, read by cuStateVec
// from there on every application.
template <class T, std::size_t N>
class GpuEngineMatrix {
 public:
  // 2 for one qubit and 4 for two, so kEntries is 4 or 16.
  static constexpr std::size_t kDim = std::size_t{1} << N;
  static constexpr std::size_t kEntries = kDim * kDim;

  void Set(const std::array<std::complex<T>, kEntries>& rows) { rows_ = rows; }

  std::complex<T> Entry(std::size_t r, std::size_t c) const {
    // Rows and columns run from 0 to kDim - 1; anything else throws instead of reading past the
    // array.
    if (r >= kDim || c >= kDim) throw std::out_of_range("EngineMatrix::Entry: row or column out of range");
    return rows_[r * kDim + c];
  }

  // cuStateVec reads the entries through this pointer during each call, so the matrix must stay
  // alive until GpuApplyMatrix returns.
  const std::complex<T>* Data() const { return rows_.data(); }

 private:
  std::array<std::complex<T>, kEntries> rows_{};
};

// The GPU specialisations add nothing: the one- and two-qubit engine matrices are GpuEngineMatrix
// as it is.
template <class T>
class EngineMatrix<T, 1, Backend::GPU> : public GpuEngineMatrix<T, 1> {};

template <class T>
class EngineMatrix<T, 2, Backend::GPU> : public GpuEngineMatrix<T, 2> {};

namespace gpu {

// Negative ids are refused as well: cuStateVec would read them as bit numbers.
inline void CheckAllocated(const std::vector<int>& ids, std::size_t n) {
  // Every id must lie in 0..n-1; the first bad one throws, before any cuStateVec call.
  for (int q : ids)
    if (q < 0 || static_cast<std::size_t>(q) >= n) LogAndThrow("", "ApplyGpu: Target not allocated on Statevector");
}

}  // namespace gpu

// One cuStateVec call applies an N-qubit matrix to `targets` (first entry =
// the gate's first qubit, the high bit of its matrix index) wherever every
// qubit in `controls` is 1.
template <class T, std::size_t N>
void GpuApplyMatrix(const GpuEngineMatrix<T, N>& m, StateVector<T, Backend::GPU>& state, std::vector<int> targets,
                    std::vector<int> controls) {
  const auto device = state.OnDevice();
  // Both lists are checked before the reversal and the workspace request, so a bad id throws
  // before the state is touched.
  gpu::CheckAllocated(targets, state.num_qubits_);
  gpu::CheckAllocated(controls, state.num_qubits_);
  // cuStateVec counts its first target as the low bit.
  std::reverse(targets.begin(), targets.end());
  const auto n = static_cast<std::uint32_t>(state.num_qubits_);
  // Asks cuStateVec how much scratch memory this exact call needs (same precision, layout, target
  // and control counts); CallWorkspace also gets the state's memory-handler flag and stream.
  const gpu::DeviceBuffer workspace = gpu::CallWorkspace(state.HasMemHandler(), state.stream_, [&](std::size_t* bytes) {
    return custatevecApplyMatrixGetWorkspaceSize(
        state.handle_, gpu::Precision<T>::kData, n, m.Data(), gpu::Precision<T>::kData, CUSTATEVEC_MATRIX_LAYOUT_ROW, 0,
        static_cast<std::uint32_t>(targets.size()), static_cast<std::uint32_t>(controls.size()),
        gpu::Precision<T>::kCompute, bytes);
  });
  // Adjoint flag 0 applies the matrix as stored; a null control-bit-value array makes every
  // control require 1, and an empty control list is passed as null.
  VORN_CUSV_CHECK(custatevecApplyMatrix(
      state.handle_, state.d_state_, gpu::Precision<T>::kData, n, m.Data(), gpu::Precision<T>::kData,
      CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, targets.data(), static_cast<std::uint32_t>(targets.size()),
      controls.empty() ? nullptr : controls.data(), nullptr, static_cast<std::uint32_t>(controls.size()),
      gpu::Precision<T>::kCompute, workspace.get(), workspace.size()));
}

// The GPU engine: every application is one ApplyGpu; cuStateVec has no use
// for the CPU kernel hints.
template <class T>
struct Engine1Q<T, Backend::GPU> {
  using Matrix = EngineMatrix<T, 1, Backend::GPU>;
  using State = StateVector<T, Backend::GPU>;

  // The kernel kind is ignored: cuStateVec applies the full matrix.
  static void Apply(const Matrix& m, Kernel1Q, State& sv, std::size_t t) {
    GpuApplyMatrix<T, 1>(m, sv, {static_cast<int>(t)}, {});
  }

  // qubits = controls..., target
  static void Control(const Matrix& m, Kernel1Q, State& sv, const std::vector<int>& qubits) {
    if (qubits.empty()) throw std::invalid_argument("Control: no target qubit");
    // Every entry before the last one becomes a control.
    GpuApplyMatrix<T, 1>(m, sv, {qubits.back()}, std::vector<int>(qubits.begin(), qubits.end() - 1));
  }

  // Each Parallel method builds its fixed matrix (row order) once per call and applies it target
  // by target, one cuStateVec call each; ParallelP uses the given matrix and ignores lambda.
  static void ParallelX(State& sv, const std::vector<std::size_t>& targets) { Each(Fixed({0, 1, 1, 0}), sv, targets); }
  static void ParallelY(State& sv, const std::vector<std::size_t>& targets) {
    Each(Fixed({0, {0, -1}, {0, 1}, 0}), sv, targets);
  }
  static void ParallelZ(State& sv, const std::vector<std::size_t>& targets) { Each(Fixed({1, 0, 0, -1}), sv, targets); }
  static void ParallelP(const Matrix& m, T, State& sv, const std::vector<std::size_t>& targets) {
    Each(m, sv, targets);
  }

 private:
  static Matrix Fixed(const std::array<std::complex<T>, 4>& rows) {
    Matrix m;
    m.Set(rows);
    return m;
  }
  static void Each(const Matrix& m, State& sv, const std::vector<std::size_t>& targets) {
    for (std::size_t t : targets) Apply(m, Kernel1Q::Generic, sv, t);
  }
};

template <class T>
struct Engine2Q<T, Backend::GPU> {
  using Matrix = EngineMatrix<T, 2, Backend::GPU>;
  using State = StateVector<T, Backend::GPU>;

  static void Apply(const Matrix& m, Kernel2Q, State& sv, std::size_t q0, std::size_t q1) {
    GpuApplyMatrix<T, 2>(m, sv, {static_cast<int>(q0), static_cast<int>(q1)}, {});
  }

  // qubits = controls..., q0, q1
  static void Control(const Matrix& m, Kernel2Q, State& sv, const std::vector<int>& qubits) {
    std::fputs("Control for GPU\n", stdout);
    if (qubits.size() < 2) throw std::invalid_argument("Control: a two-qubit gate needs two qubits");
    // The second-to-last entry becomes q0 and the last q1; every earlier entry is a control.
    GpuApplyMatrix<T, 2>(m, sv, {qubits[qubits.size() - 2], qubits.back()},
                         std::vector<int>(qubits.begin(), qubits.end() - 2));
  }
};

}  // namespace orbitra
