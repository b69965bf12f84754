#pragma once

#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "impl/gates/KernelsKQ.h"
#include "impl/gates/SweepDense32.h"
#include "impl/gates/SweepKQ.h"
#include "impl/state/CpuStateVector.h"
#include "impl/state/ParallelBases.h"
#include "support/MemoryBudget.h"
#include "support/ParallelFor.h"

namespace orbitra {

namespace cpu_channels {

// Index offsets of the 2^k local states of `qubits` (bit j = qubits[j]).
inline std::vector<std::size_t> LocalOffsets(const std::vector<std::size_t>& qubits) {
  const std::size_t dim = std::size_t{1} << qubits.size();
  std::vector<std::size_t> off(dim, 0);
  for (std::size_t c = 0; c < dim; ++c)
    for (std::size_t j = 0; j < qubits.size(); ++j)
      if ((c >> j) & 1) off[c] |= std::size_t{1} << qubits[j];
  return off;
}

// The 2x2 reduced density matrix of qubit q in one pass, as a channel
// weighed by the state needs at every site: the general path below took 63%
// of a trajectory with amplitude damping on every qubit after each layer of
// the 16-qubit benchmark circuit. Partial sums over fixed chunks, added in
// order, so any thread count gives the same result.
inline std::vector<std::complex<double>> OneQubitDensity(const AmplitudeBlock* d, std::size_t nblocks, std::size_t q) {
  constexpr std::size_t kChunk = std::size_t{1} << 12;
  const bool across = q >= 2;
  const std::size_t units = across ? nblocks / 2 : nblocks;
  const std::size_t low = across ? (std::size_t{1} << (q - 2)) - 1 : 0;
  // The lanes of a block whose bit q is 0, with their partners.
  const std::size_t lanes0[2] = {0, q == 0 ? std::size_t{2} : std::size_t{1}};
  const std::size_t step = std::size_t{1} << (across ? 0 : q);
  std::vector<std::array<double, 4>> partial((units + kChunk - 1) / kChunk);
  ParallelChunks(units, kChunk, [&](std::size_t c, std::size_t begin, std::size_t end) {
    // |a0|^2, |a1|^2 and a0 conj(a1), per lane for the vector unit.
    double p0[4] = {}, p1[4] = {}, xr[4] = {}, xi[4] = {};
    for (std::size_t u = begin; u < end; ++u) {
      if (across) {
        const std::size_t b0 = ((u & ~low) << 1) | (u & low);
        const AmplitudeBlock& a = d[b0];
        const AmplitudeBlock& b = d[b0 | (low + 1)];
        for (std::size_t l = 0; l < 4; ++l) {
          p0[l] += a.re[l] * a.re[l] + a.im[l] * a.im[l];
          p1[l] += b.re[l] * b.re[l] + b.im[l] * b.im[l];
          xr[l] += a.re[l] * b.re[l] + a.im[l] * b.im[l];
          xi[l] += a.im[l] * b.re[l] - a.re[l] * b.im[l];
        }
      } else {
        const AmplitudeBlock& a = d[u];
        for (std::size_t j = 0; j < 2; ++j) {
          const std::size_t l = lanes0[j], m = l + step;
          p0[j] += a.re[l] * a.re[l] + a.im[l] * a.im[l];
          p1[j] += a.re[m] * a.re[m] + a.im[m] * a.im[m];
          xr[j] += a.re[l] * a.re[m] + a.im[l] * a.im[m];
          xi[j] += a.im[l] * a.re[m] - a.re[l] * a.im[m];
        }
      }
    }
    partial[c] = {p0[0] + p0[1] + p0[2] + p0[3], p1[0] + p1[1] + p1[2] + p1[3], xr[0] + xr[1] + xr[2] + xr[3],
                  xi[0] + xi[1] + xi[2] + xi[3]};
  });
  double sum[4] = {};
  for (const auto& p : partial)
    for (std::size_t i = 0; i < 4; ++i) sum[i] += p[i];
  const std::complex<double> x(sum[2], sum[3]);
  return {sum[0], x, std::conj(x), sum[1]};
}

}  // namespace cpu_channels

template <class T>
std::vector<std::complex<T>> CpuStateVector<T>::ReducedDensityMatrix(const std::vector<std::size_t>& qubits) const {
  const std::size_t k = qubits.size();
  if (k == 0 || k > kMaxChannelQubits)
    throw std::invalid_argument("ReducedDensityMatrix: 1 to " + std::to_string(kMaxChannelQubits) + " qubits, not " +
                                std::to_string(k));
  for (std::size_t q : qubits)
    if (q >= num_qubits_)
      throw std::out_of_range("ReducedDensityMatrix: qubit " + std::to_string(q) + " is not in the state of " +
                              std::to_string(num_qubits_) + " qubits");
  if (k == 1) {
    const auto rho = cpu_channels::OneQubitDensity(data_.data(), data_.size(), qubits[0]);
    return std::vector<std::complex<T>>(rho.begin(), rho.end());
  }
  const std::size_t dim = std::size_t{1} << k, groups = dim_ >> k;
  const auto off = cpu_channels::LocalOffsets(qubits);
  std::vector<std::size_t> sorted(qubits);
  std::sort(sorted.begin(), sorted.end());
  const Block* d = BlockData();
  // Partial sums over fixed chunks of groups, added in order: the result is
  // the same on any number of threads.
  constexpr std::size_t kChunk = std::size_t{1} << 12;
  const std::size_t chunks = (groups + kChunk - 1) / kChunk;
  std::vector<std::vector<std::complex<double>>> partial(chunks, std::vector<std::complex<double>>(dim * dim));
  ParallelChunks(groups, kChunk, [&](std::size_t c, std::size_t begin, std::size_t end) {
    std::vector<std::complex<double>> x(dim);
    auto& rho = partial[c];
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t base = kernels::InsertZeros(g, sorted.data(), k);
      for (std::size_t r = 0; r < dim; ++r) {
        const std::size_t a = base + off[r];
        x[r] = {d[a >> kLaneBits].re[a & (kLanes - 1)], d[a >> kLaneBits].im[a & (kLanes - 1)]};
      }
      for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t s = 0; s < dim; ++s) rho[r * dim + s] += x[r] * std::conj(x[s]);
    }
  });
  std::vector<std::complex<T>> rho(dim * dim);
  for (const auto& p : partial)
    for (std::size_t i = 0; i < dim * dim; ++i) rho[i] += std::complex<T>(p[i]);
  return rho;
}

template <class T>
void CpuStateVector<T>::ApplyMatrix(const std::vector<std::size_t>& targets, const std::vector<std::complex<T>>& matrix,
                                    const std::vector<std::size_t>& controls) {
  const std::size_t dim = std::size_t{1} << targets.size();
  if (targets.empty() || matrix.size() != dim * dim)
    throw std::invalid_argument("ApplyMatrix: a matrix over " + std::to_string(targets.size()) + " qubits needs " +
                                std::to_string(dim * dim) + " entries, got " + std::to_string(matrix.size()));
  if constexpr (std::is_same_v<T, float>) {
    ApplyMatrix(targets, std::vector<std::complex<double>>(matrix.begin(), matrix.end()), controls);
  } else {
    kernels::DenseKQ m(targets, std::vector<std::complex<double>>(matrix.begin(), matrix.end()));
    for (std::size_t c : controls) m.control_mask |= std::size_t{1} << c;
    kernels::SweepDense(m, data_.data(), data_.size());
  }
}

template <class T>
void CpuStateVector<T>::ApplyMatrix(const std::vector<std::size_t>& targets,
                                    const std::vector<std::complex<double>>& matrix,
                                    const std::vector<std::size_t>& controls) requires std::is_same_v<T, float> {
  const std::size_t dim = std::size_t{1} << targets.size();
  if (targets.empty() || matrix.size() != dim * dim)
    throw std::invalid_argument("ApplyMatrix: a matrix over " + std::to_string(targets.size()) + " qubits needs " +
                                std::to_string(dim * dim) + " entries, got " + std::to_string(matrix.size()));
  std::size_t mask = 0;
  for (std::size_t c : controls) mask |= std::size_t{1} << c;
  kernels::SweepDense32(kernels::DenseKQ32(targets, matrix, mask), BlockData(), data_.size());
}

template <class T>
void CpuStateVector<T>::SaveSnapshot() {
  if (snapshot_.capacity() < data_.size()) {
    // The copy is a second state: refused, not half made, when it cannot fit.
    RequireStateMemory(num_qubits_, AmplitudeBytes(num_qubits_, sizeof(T)));
  }
  snapshot_.resize(data_.size());
  storage::CopyBlocks(snapshot_.data(), data_.data(), data_.size());
  snapshot_qubits_ = num_qubits_;
  has_snapshot_ = true;
}

template <class T>
void CpuStateVector<T>::LoadSnapshot() {
  if (!has_snapshot_ || snapshot_qubits_ != num_qubits_)
    throw std::logic_error("LoadSnapshot: no saved state of " + std::to_string(num_qubits_) + " qubits");
  storage::CopyBlocks(data_.data(), snapshot_.data(), data_.size());
}

template <class T>
void CpuStateVector<T>::PushBranch() {
  if (branch_depth_ == branches_.size()) branches_.push_back(std::make_unique<AmplitudeStorage>());
  AmplitudeStorage& copy = *branches_[branch_depth_];
  if (copy.capacity() < data_.size()) RequireStateMemory(num_qubits_, AmplitudeBytes(num_qubits_, sizeof(T)));
  copy.resize(data_.size());
  storage::CopyBlocks(copy.data(), data_.data(), data_.size());
  ++branch_depth_;
}

template <class T>
void CpuStateVector<T>::LoadBranch() {
  if (branch_depth_ == 0 || branches_[branch_depth_ - 1]->size() != data_.size())
    throw std::logic_error("LoadBranch: no branch state of " + std::to_string(num_qubits_) + " qubits");
  storage::CopyBlocks(data_.data(), branches_[branch_depth_ - 1]->data(), data_.size());
}

template <class T>
void CpuStateVector<T>::DropSnapshot() {
  branches_.clear();
  branch_depth_ = 0;
  snapshot_.release();
  has_snapshot_ = false;
  snapshot_qubits_ = 0;
}

}  // namespace orbitra
