#pragma once

#include <algorithm>
#include <cstring>
#include <limits>

#include "impl/state/CpuStateVector.h"
#include "support/Exceptions.h"
#include "support/LogAndThrow.h"
#include "support/MemoryBudget.h"
#include "support/ParallelFor.h"

namespace orbitra {

template <class T>
void CpuStateVector<T>::Resize(std::size_t n) {
  if (n == std::numeric_limits<std::size_t>::max())
    LogAndThrow(log_header_, "Resize: Number of qubits has to be less than max!");
  if (n == 0) {
    // Release the storage, not just the contents: the host never destroys
    // the simulators it obtains, so capacity kept here would outlive the run.
    decltype(data_)().swap(data_);
    classical_bits_.clear();
    decltype(samples_)().swap(samples_);
    dim_ = 0;
    num_qubits_ = 0;
    return;
  }
  // Refuse what cannot fit before touching memory: growing by one qubit at a
  // time would otherwise fill the machine before failing.
  if (n >= kMaxQubits) RefuseState(n, AmplitudeBytes(n, sizeof(T)));
  const std::size_t old_qubits = num_qubits_;
  const std::size_t new_blocks = BlockCount(n);
  // Grow first so a failed allocation leaves the state as it was.
  if (new_blocks > data_.capacity()) {
    RequireStateMemory(n, static_cast<long double>(new_blocks) * sizeof(AmplitudeBlock));
    std::vector<AmplitudeBlock, AlignedAllocator<AmplitudeBlock>> grown;
    grown.reserve(new_blocks);
    grown.assign(data_.begin(), data_.end());
    data_.swap(grown);
  }
  dim_ = std::size_t{1} << n;
  classical_bits_.resize(n, false);
  if (old_qubits == 0 || n < old_qubits) {
    data_.resize(new_blocks);
    num_qubits_ = n;
    SetInitialState();
    return;
  }
  // The old state tensored with |0> on the new top qubits: the new blocks are
  // zero. A one-qubit state keeps its zero lanes 2 and 3.
  ResizeData(new_blocks);
  num_qubits_ = n;
}

template <class T>
void CpuStateVector<T>::ExportAmplitudes(std::complex<T>* out) const {
  const std::size_t lanes = std::min<std::size_t>(dim_, 4);
  ParallelFor(data_.size(), kBlocksPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b)
      for (std::size_t l = 0; l < lanes; ++l) out[4 * b + l] = {data_[b].re[l], data_[b].im[l]};
  });
}

template <class T>
void CpuStateVector<T>::ImportAmplitudes(std::size_t n, const std::complex<T>* in) {
  if (n == 0) {
    Resize(0);
    return;
  }
  if (n >= kMaxQubits) RefuseState(n, AmplitudeBytes(n, sizeof(T)));
  const std::size_t blocks = BlockCount(n);
  const std::size_t lanes = n == 1 ? 2 : 4;
  auto fill = [&](AmplitudeBlock* dst) {
    ParallelFor(blocks, kBlocksPerChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        AmplitudeBlock blk{};
        for (std::size_t l = 0; l < lanes; ++l) {
          blk.re[l] = in[4 * b + l].real();
          blk.im[l] = in[4 * b + l].imag();
        }
        dst[b] = blk;
      }
    });
  };
  if (blocks <= data_.capacity()) {
    data_.resize(blocks);
    fill(data_.data());
  } else {
    // New storage first: if it cannot be had, the old state stays.
    RequireStateMemory(n, static_cast<long double>(blocks) * sizeof(AmplitudeBlock));
    std::vector<AmplitudeBlock, AlignedAllocator<AmplitudeBlock>> fresh(blocks);
    fill(fresh.data());
    data_.swap(fresh);
  }
  classical_bits_.resize(n, false);
  dim_ = std::size_t{1} << n;
  num_qubits_ = n;
}

template <class T>
void CpuStateVector<T>::ResizeData(std::size_t nblocks) {
  const std::size_t s = data_.size();
  if (nblocks > s) {
    data_.resize(nblocks);  // value-initialised: the new blocks are zero
    if (s == 0) SetInitialState();
  } else if (nblocks < s) {
    data_.resize(nblocks);
  }
}

template <class T>
void CpuStateVector<T>::SetInitialState() {
  if (dim_ == 0)
    throw exceptions::Simulator("StateVector: SetInitialState", "Impossible to set Zero state for 0 qubits");
  std::memset(static_cast<void*>(data_.data()), 0, data_.size() * sizeof(AmplitudeBlock));
  data_[0].re[0] = 1.0;
}

}  // namespace orbitra
