#pragma once

#include <algorithm>
#include <cstring>
#include <limits>

#include "impl/state/CpuStateVector.h"
#include "support/Exceptions.h"
#include "support/LogAndThrow.h"

namespace orbitra {

template <class T>
void CpuStateVector<T>::Resize(std::size_t n) {
  if (n == std::numeric_limits<std::size_t>::max())
    LogAndThrow(log_header_, "Resize: Number of qubits has to be less than max!");
  if (n >= 64) throw std::bad_alloc();
  if (n == 0) {
    // The storage goes to the process-wide spare, where the next run (of this
    // or any simulator) takes it over; the host never destroys simulators, so
    // nothing more than that one spare outlives a run.
    data_.release();
    classical_bits_.clear();
    decltype(samples_)().swap(samples_);
    dim_ = 0;
    num_qubits_ = 0;
    return;
  }
  const std::size_t old_qubits = num_qubits_;
  // Grow first so a failed allocation leaves the state as it was. New blocks
  // are zero: the old state tensored with |0> on the new top qubits (a
  // one-qubit state keeps its zero lanes 2 and 3).
  classical_bits_.reserve(n);
  data_.resize(BlockCount(n));
  classical_bits_.resize(n, false);
  dim_ = std::size_t{1} << n;
  num_qubits_ = n;
  if (n < old_qubits) {
    SetInitialState();
  } else if (old_qubits == 0) {
    data_[0].re[0] = 1.0;
  }
}

template <class T>
void CpuStateVector<T>::ResizeData(std::size_t nblocks) {
  const std::size_t s = data_.size();
  if (nblocks > s) {
    data_.resize(nblocks);  // the new blocks are zero
    if (s == 0) SetInitialState();
  } else if (nblocks < s) {
    data_.resize(nblocks);
  }
}

template <class T>
void CpuStateVector<T>::SetInitialState() {
  if (dim_ == 0)
    throw exceptions::Simulator("StateVector: SetInitialState", "Impossible to set Zero state for 0 qubits");
  storage::ZeroBytes(reinterpret_cast<char*>(data_.data()), data_.size() * sizeof(AmplitudeBlock));
  data_[0].re[0] = 1.0;
}

}  // namespace orbitra
