#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "impl/state/CuDeviceOwners.h"
#include "impl/state/CuStateVector.h"
#include "impl/state/CuStateVectorCheck.h"
#include "support/LogAndThrow.h"

namespace orbitra {

namespace gpu {

// Refuses, before the device is asked, a qubit outside the state or one
// named twice among `qubits` and `controls`.
inline std::vector<std::int32_t> CheckedBits(const std::string& op, const std::vector<std::size_t>& qubits,
                                             const std::vector<std::size_t>& controls, std::size_t num_qubits) {
  std::vector<std::int32_t> bits;
  bits.reserve(qubits.size() + controls.size());
  for (const auto* list : {&qubits, &controls})
    for (std::size_t q : *list) {
      if (q >= num_qubits)
        LogAndThrow("", op + ": qubit " + std::to_string(q) + " is not in the state of " + std::to_string(num_qubits) +
                            " qubits");
      for (std::int32_t b : bits)
        if (static_cast<std::size_t>(b) == q) LogAndThrow("", op + ": qubit " + std::to_string(q) + " is named twice");
      bits.push_back(static_cast<std::int32_t>(q));
    }
  return bits;
}

}  // namespace gpu

// rho = 2^-k sum_P <P> P over the 4^k Pauli strings P on the qubits: a
// single cuStateVec call reduces the state to every <P> (the string of
// identities gives the squared norm), and the 2^k x 2^k matrix is summed
// on the host.
template <class T>
std::vector<std::complex<T>> GpuStateVector<T>::ReducedDensityMatrix(const std::vector<std::size_t>& qubits) const {
  if (!handle_ || !d_state_) LogAndThrow("", "ReducedDensityMatrix: no qubits allocated");
  const std::size_t k = qubits.size();
  if (k < 1 || k > kMaxChannelQubits)
    LogAndThrow("", "ReducedDensityMatrix: between 1 and " + std::to_string(kMaxChannelQubits) + " qubits, got " +
                        std::to_string(k));
  const std::vector<std::int32_t> bits = gpu::CheckedBits("ReducedDensityMatrix", qubits, {}, num_qubits_);
  // String s puts Pauli (s >> 2j) & 3 (I, X, Y, Z as cuStateVec numbers
  // them) on qubits[j]; identities are left out of the lists.
  const std::size_t strings = std::size_t{1} << (2 * k);
  std::vector<std::vector<custatevecPauli_t>> paulis(strings);
  std::vector<std::vector<std::int32_t>> basis(strings);
  std::vector<const custatevecPauli_t*> pauli_ptrs(strings);
  std::vector<const std::int32_t*> basis_ptrs(strings);
  std::vector<std::uint32_t> lengths(strings);
  for (std::size_t s = 0; s < strings; ++s) {
    for (std::size_t j = 0; j < k; ++j) {
      const auto p = static_cast<custatevecPauli_t>((s >> (2 * j)) & 3u);
      if (p == CUSTATEVEC_PAULI_I) continue;
      paulis[s].push_back(p);
      basis[s].push_back(bits[j]);
    }
    pauli_ptrs[s] = paulis[s].data();
    basis_ptrs[s] = basis[s].data();
    lengths[s] = static_cast<std::uint32_t>(basis[s].size());
  }
  std::vector<double> expectations(strings);
  VORN_CUSV_CHECK(custatevecComputeExpectationsOnPauliBasis(
      handle_, d_state_, data_type_, static_cast<std::uint32_t>(num_qubits_), expectations.data(), pauli_ptrs.data(),
      static_cast<std::uint32_t>(strings), basis_ptrs.data(), lengths.data()));
  // sigma[p][2 r + c]: entry (r, c) of I, X, Y, Z.
  static const std::complex<T> sigma[4][4] = {{1, 0, 0, 1}, {0, 1, 1, 0}, {0, {0, -1}, {0, 1}, 0}, {1, 0, 0, -1}};
  const std::size_t d = std::size_t{1} << k;
  std::vector<std::complex<T>> rho(d * d);
  for (std::size_t s = 0; s < strings; ++s) {
    const T weight = expectations[s] / static_cast<T>(d);
    for (std::size_t r = 0; r < d; ++r)
      for (std::size_t c = 0; c < d; ++c) {
        std::complex<T> entry = weight;
        for (std::size_t j = 0; j < k; ++j) entry *= sigma[(s >> (2 * j)) & 3u][2 * ((r >> j) & 1u) + ((c >> j) & 1u)];
        rho[r * d + c] += entry;
      }
  }
  return rho;
}

// cuStateVec applies any square matrix: targets[0] is the low bit of its
// index (the library's little-endian bit order), and it needs no unitarity.
template <class T>
template <class U>
void GpuStateVector<T>::ApplyMatrixOf(const std::vector<std::size_t>& targets,
                                      const std::vector<std::complex<U>>& matrix,
                                      const std::vector<std::size_t>& controls) {
  static_assert(std::is_same_v<U, T> || std::is_same_v<U, double>, "matrices at least as precise as the state");
  if (!handle_ || !d_state_) LogAndThrow("", "ApplyMatrix: no qubits allocated");
  const std::size_t k = targets.size();
  if (k < 1 || k > kMaxMatrixTargets)
    LogAndThrow(
        "", "ApplyMatrix: between 1 and " + std::to_string(kMaxMatrixTargets) + " targets, got " + std::to_string(k));
  if (matrix.size() != std::size_t{1} << (2 * k))
    LogAndThrow("", "ApplyMatrix: a matrix over " + std::to_string(k) + (k == 1 ? " target" : " targets") + " has " +
                        std::to_string(std::size_t{1} << (2 * k)) + " entries, got " + std::to_string(matrix.size()));
  const std::vector<std::int32_t> bits = gpu::CheckedBits("ApplyMatrix", targets, controls, num_qubits_);
  const auto n = static_cast<std::uint32_t>(num_qubits_);
  const auto n_targets = static_cast<std::uint32_t>(k);
  const auto n_controls = static_cast<std::uint32_t>(controls.size());
  const gpu::DeviceBuffer workspace = gpu::CallWorkspace(HasMemHandler(), stream_, [&](std::size_t* bytes) {
    return custatevecApplyMatrixGetWorkspaceSize(handle_, data_type_, n, matrix.data(), gpu::Precision<U>::kData,
                                                 CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, n_targets, n_controls,
                                                 gpu::Precision<T>::kCompute, bytes);
  });
  VORN_CUSV_CHECK(custatevecApplyMatrix(handle_, d_state_, data_type_, n, matrix.data(), gpu::Precision<U>::kData,
                                        CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, bits.data(), n_targets,
                                        n_controls != 0 ? bits.data() + k : nullptr, nullptr, n_controls,
                                        gpu::Precision<T>::kCompute, workspace.get(), workspace.size()));
}

}  // namespace orbitra
