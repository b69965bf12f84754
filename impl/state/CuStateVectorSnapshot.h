/*
 * Keeps device copies of the amplitude buffer: a single snapshot slot and a stack of branch copies
 * whose top is branches_[branch_depth_ - 1]. Both kinds of buffer only ever grow. One that is
 * already large enough is reused, and a larger one is allocated before the smaller is freed. Load
 * calls copy back over d_state_ without freeing anything. DropSnapshot releases every copy and
 * resets the counters.
 */
#pragma once

#include <stdexcept>
#include <string>

#include "impl/state/CuStateVector.h"
#include "impl/state/CuStateVectorCheck.h"

namespace orbitra {

// The copies are queued on the state's stream like its gates: nothing waits
// for them, and later work on the stream sees them done.
template <class T>
void GpuStateVector<T>::SaveSnapshot() {
  const auto device = OnDevice();
  if (!d_state_) throw std::logic_error("SaveSnapshot: no qubits allocated");
  const std::size_t bytes = BytesFor(num_qubits_);
  // A copy made at 20 qubits is reused by a later save at 18 qubits. Only a larger state allocates
  // again.
  if (snapshot_bytes_ < bytes) {
    // Allocated before the old copy goes: a refusal leaves the state and any
    // earlier copy as they were.
    void* fresh =
        AllocateAmplitudes(num_qubits_, "SaveSnapshot: a copy of " + std::to_string(num_qubits_) + " qubits needs");
    DropSnapshot();
    d_snapshot_ = fresh;
    snapshot_bytes_ = bytes;
  }
  // snapshot_qubits_ doubles as the flag for a valid copy. If queuing the copy throws, it stays 0
  // and LoadSnapshot refuses.
  snapshot_qubits_ = 0;  // no copy until this one is queued
  VORN_CUDA_CHECK(cudaMemcpyAsync(d_snapshot_, d_state_, bytes, cudaMemcpyDeviceToDevice, stream_));
  snapshot_qubits_ = num_qubits_;
}

template <class T>
void GpuStateVector<T>::LoadSnapshot() {
  const auto device = OnDevice();
  if (snapshot_qubits_ == 0) throw std::logic_error("LoadSnapshot: no snapshot saved");
  // The qubit count must match exactly, even when the snapshot buffer is large enough.
  if (snapshot_qubits_ != num_qubits_)
    throw std::logic_error("LoadSnapshot: the snapshot holds " + std::to_string(snapshot_qubits_) +
                           " qubits, the state " + std::to_string(num_qubits_));
  VORN_CUDA_CHECK(cudaMemcpyAsync(d_state_, d_snapshot_, BytesFor(num_qubits_), cudaMemcpyDeviceToDevice, stream_));
}

template <class T>
void GpuStateVector<T>::PushBranch() {
  const auto device = OnDevice();
  if (!d_state_) throw std::logic_error("PushBranch: no qubits allocated");
  const std::size_t bytes = BytesFor(num_qubits_);
  // Slots beyond the current depth are kept, so pushing again reuses their buffers.
  if (branch_depth_ == branches_.size()) branches_.push_back({nullptr, 0});
  Branch& copy = branches_[branch_depth_];
  if (copy.bytes < bytes) {
    void* fresh =
        AllocateAmplitudes(num_qubits_, "PushBranch: a copy of " + std::to_string(num_qubits_) + " qubits needs");
    FreeBuffer(copy.data);
    copy = {fresh, bytes};
  }
  VORN_CUDA_CHECK(cudaMemcpyAsync(copy.data, d_state_, bytes, cudaMemcpyDeviceToDevice, stream_));
  // The depth rises only after the copy is queued. A failed allocation or copy leaves the stack as
  // it was.
  ++branch_depth_;
}

template <class T>
void GpuStateVector<T>::LoadBranch() {
  const auto device = OnDevice();
  const std::size_t bytes = BytesFor(num_qubits_);
  // The top branch is copied back but stays on the stack. Only its capacity is checked against the
  // present qubit count.
  if (branch_depth_ == 0 || branches_[branch_depth_ - 1].bytes < bytes)
    throw std::logic_error("LoadBranch: no branch state of " + std::to_string(num_qubits_) + " qubits");
  VORN_CUDA_CHECK(
      cudaMemcpyAsync(d_state_, branches_[branch_depth_ - 1].data, bytes, cudaMemcpyDeviceToDevice, stream_));
}

template <class T>
void GpuStateVector<T>::DropSnapshot() noexcept {
  for (const Branch& b : branches_) FreeBuffer(b.data);
  branches_.clear();
  branch_depth_ = 0;
  FreeBuffer(d_snapshot_);
  d_snapshot_ = nullptr;
  snapshot_bytes_ = snapshot_qubits_ = 0;
}

}  // namespace orbitra
