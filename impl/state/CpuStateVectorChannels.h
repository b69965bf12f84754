/*
 * Builds the reduced density matrices that noise channels read, applies dense matrices to the
 * amplitudes, and keeps whole-state copies for rerunning. The density path has two routes: a
 * single-pass route for one qubit, and a general route that walks groups of amplitudes sharing
 * every other qubit's value. Both routes add partial sums over fixed chunks in chunk order.
 * ApplyMatrix hands a complex-float state to the float kernel in double precision and a
 * complex-double state to the double kernel. The snapshot and the branch stack share nothing with
 * each other, but DropSnapshot empties both; LoadSnapshot needs a prior SaveSnapshot, and
 * LoadBranch needs a PushBranch.
 */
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
  // Local state c sets, for each set bit j of c, bit qubits[j]. For example, qubits {3, 0} give
  // off = {0, 8, 1, 9}.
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
template <class Block>
std::vector<std::complex<double>> OneQubitDensity(const Block* d, std::size_t nblocks, std::size_t q) {
  constexpr std::size_t kLanes = sizeof(Block::re) / sizeof(Block::re[0]);
  constexpr std::size_t kLaneBits = kLanes == 8 ? 3 : 2;
  constexpr std::size_t kChunk = std::size_t{1} << 12;
  // If q is a block bit, each unit is a pair of blocks that differ only in bit q - kLaneBits of
  // the block index. Otherwise each unit is one block whose lanes pair up inside it.
  const bool across = q >= kLaneBits;
  const std::size_t units = across ? nblocks / 2 : nblocks;
  // Example with float and q = 4: low = 1, so unit u = 2 gives b0 = 4 and partner block 6.
  const std::size_t low = across ? (std::size_t{1} << (q - kLaneBits)) - 1 : 0;
  // In a block: the lanes whose bit q is 0; their partners are 2^q on.
  std::size_t lanes0[kLanes / 2] = {};
  const std::size_t step = across ? 0 : std::size_t{1} << q;
  if (!across)
    for (std::size_t j = 0; j < kLanes / 2; ++j) lanes0[j] = ((j >> q) << (q + 1)) | (j & (step - 1));
  // One slot per chunk, written by index, so threads never share an accumulator.
  std::vector<std::array<double, 4>> partial((units + kChunk - 1) / kChunk);
  ParallelChunks(units, kChunk, [&](std::size_t c, std::size_t begin, std::size_t end) {
    // |a0|^2, |a1|^2 and a0 conj(a1), per lane for the vector unit.
    double p0[kLanes] = {}, p1[kLanes] = {}, xr[kLanes] = {}, xi[kLanes] = {};
    for (std::size_t u = begin; u < end; ++u) {
      if (across) {
        const std::size_t b0 = ((u & ~low) << 1) | (u & low);
        const Block& a = d[b0];
        const Block& b = d[b0 | (low + 1)];
        for (std::size_t l = 0; l < kLanes; ++l) {
          const double ar = a.re[l], ai = a.im[l], br = b.re[l], bi = b.im[l];
          p0[l] += ar * ar + ai * ai;
          p1[l] += br * br + bi * bi;
          // These two sums give Re and Im of a0 conj(a1) = (ar + i ai)(br - i bi).
          xr[l] += ar * br + ai * bi;
          xi[l] += ai * br - ar * bi;
        }
      } else {
        const Block& a = d[u];
        for (std::size_t j = 0; j < kLanes / 2; ++j) {
          const std::size_t l = lanes0[j], m = l + step;
          const double ar = a.re[l], ai = a.im[l], br = a.re[m], bi = a.im[m];
          // In-block pairs use only the first kLanes / 2 slots. The rest stay zero, so the fold
          // over all kLanes slots below is still right.
          p0[j] += ar * ar + ai * ai;
          p1[j] += br * br + bi * bi;
          xr[j] += ar * br + ai * bi;
          xi[j] += ai * br - ar * bi;
        }
      }
    }
    std::array<double, 4> sum{};
    for (std::size_t l = 0; l < kLanes; ++l) {
      sum[0] += p0[l];
      sum[1] += p1[l];
      sum[2] += xr[l];
      sum[3] += xi[l];
    }
    partial[c] = sum;
  });
  double sum[4] = {};
  for (const auto& p : partial)
    for (std::size_t i = 0; i < 4; ++i) sum[i] += p[i];
  const std::complex<double> x(sum[2], sum[3]);
  // Row order with row = value of q: [[p0, x], [conj x, p1]]. This matches rho[r][s] = sum x_r
  // conj(x_s) on the general path.
  return {sum[0], x, std::conj(x), sum[1]};
}

}  // namespace cpu_channels

template <class T>
std::vector<std::complex<T>> CpuStateVector<T>::ReducedDensityMatrix(const std::vector<std::size_t>& qubits) const {
  const std::size_t k = qubits.size();
  // The kMaxChannelQubits limit keeps the per-chunk matrices and the x buffer small.
  if (k == 0 || k > kMaxChannelQubits)
    throw std::invalid_argument("ReducedDensityMatrix: 1 to " + std::to_string(kMaxChannelQubits) + " qubits, not " +
                                std::to_string(k));
  for (std::size_t q : qubits)
    if (q >= num_qubits_)
      throw std::out_of_range("ReducedDensityMatrix: qubit " + std::to_string(q) + " is not in the state of " +
                              std::to_string(num_qubits_) + " qubits");
  if (k == 1) {
    const auto rho = cpu_channels::OneQubitDensity(BlockData(), data_.size(), qubits[0]);
    return std::vector<std::complex<T>>(rho.begin(), rho.end());
  }
  // groups is the count of settings of the other n - k qubits. For example, n = 10 and k = 2 give
  // 256 groups of 4 amplitudes.
  const std::size_t dim = std::size_t{1} << k, groups = dim_ >> k;
  const auto off = cpu_channels::LocalOffsets(qubits);
  std::vector<std::size_t> sorted(qubits);
  std::sort(sorted.begin(), sorted.end());
  const Block* d = BlockData();
  // Partial sums over fixed chunks of groups, added in order: the result is
  // the same on any number of threads.
  constexpr std::size_t kChunk = std::size_t{1} << 12;
  const std::size_t chunks = (groups + kChunk - 1) / kChunk;
  // This takes chunks * dim^2 complex doubles, at most 64 per chunk for three qubits.
  std::vector<std::vector<std::complex<double>>> partial(chunks, std::vector<std::complex<double>>(dim * dim));
  ParallelChunks(groups, kChunk, [&](std::size_t c, std::size_t begin, std::size_t end) {
    std::vector<std::complex<double>> x(dim);
    auto& rho = partial[c];
    for (std::size_t g = begin; g < end; ++g) {
      // base comes from g and the sorted qubit list, and off[r] adds the bits of local state r in
      // the caller's qubit order. The row index therefore follows qubits[j], not the sorted order.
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
  // A float matrix is widened and sent to the double overload. There it is rounded once into the
  // float kernel's layout.
  if constexpr (std::is_same_v<T, float>) {
    ApplyMatrix(targets, std::vector<std::complex<double>>(matrix.begin(), matrix.end()), controls);
  } else {
    // The matrix is copied into double for the dense kernel. Each control becomes one bit of
    // control_mask.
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
  // Storage that is large enough already is reused without a memory check. The check runs only
  // when the copy must grow.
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
  // The check compares qubit counts, so a snapshot taken before a Resize cannot be loaded.
  if (!has_snapshot_ || snapshot_qubits_ != num_qubits_)
    throw std::logic_error("LoadSnapshot: no saved state of " + std::to_string(num_qubits_) + " qubits");
  storage::CopyBlocks(data_.data(), snapshot_.data(), data_.size());
}

template <class T>
void CpuStateVector<T>::PushBranch() {
  // Storages below branch_depth_ outlive PopBranch, so a later push at the same depth reuses that
  // memory. A refused push may leave an empty entry, but branch_depth_ is not raised.
  if (branch_depth_ == branches_.size()) branches_.push_back(std::make_unique<AmplitudeStorage>());
  AmplitudeStorage& copy = *branches_[branch_depth_];
  if (copy.capacity() < data_.size()) RequireStateMemory(num_qubits_, AmplitudeBytes(num_qubits_, sizeof(T)));
  copy.resize(data_.size());
  storage::CopyBlocks(copy.data(), data_.data(), data_.size());
  ++branch_depth_;
}

template <class T>
void CpuStateVector<T>::LoadBranch() {
  // The top copy stays on the stack, so each later trajectory can load it again until PopBranch.
  if (branch_depth_ == 0 || branches_[branch_depth_ - 1]->size() != data_.size())
    throw std::logic_error("LoadBranch: no branch state of " + std::to_string(num_qubits_) + " qubits");
  storage::CopyBlocks(data_.data(), branches_[branch_depth_ - 1]->data(), data_.size());
}

template <class T>
void CpuStateVector<T>::DropSnapshot() {
  // Releasing frees memory, unlike PopBranch. Later pushes and saves must allocate and pass the
  // memory check again.
  branches_.clear();
  branch_depth_ = 0;
  snapshot_.release();
  has_snapshot_ = false;
  snapshot_qubits_ = 0;
}

}  // namespace orbitra
