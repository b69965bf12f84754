#pragma once

#include <cstring>
#include <limits>
#include <string>

#include "impl/state/CuStateVector.h"
#include "impl/state/CuStateVectorCheck.h"
#include "support/LogAndThrow.h"
#include "support/MemoryBudget.h"

namespace orbitra {

inline int MyMemPoolAlloc(void* ctx, void** ptr, std::size_t size, cudaStream_t stream) {
  return static_cast<int>(cudaMallocFromPoolAsync(ptr, size, *static_cast<cudaMemPool_t*>(ctx), stream));
}

inline int MyMemPoolFree(void*, void* ptr, std::size_t, cudaStream_t stream) {
  return static_cast<int>(cudaFreeAsync(ptr, stream));
}

template <class T>
std::size_t GpuStateVector<T>::BytesFor(std::size_t m) {
  // Beyond 2^58 amplitudes a complex-double size overflows the word.
  if (m > 58) return 0;
  return sizeof(std::complex<T>) << m;
}

template <class T>
void* GpuStateVector<T>::AllocateAmplitudes(std::size_t m, const std::string& subject) {
  const std::size_t bytes = BytesFor(m);
  void* fresh = nullptr;
  const cudaError_t status = bytes == 0 ? cudaErrorMemoryAllocation : cudaMalloc(&fresh, bytes);
  if (status == cudaSuccess) return fresh;
  if (status == cudaErrorMemoryAllocation) {
    if (bytes != 0) cudaGetLastError();  // the failure is reported here, not by a later call
    // A std::bad_alloc like the CPU build's refusal, so users (and Python's
    // MemoryError) see the same kind of failure on either target.
    std::string text = log_header_ + subject + " " + AmplitudeBytesText(m, sizeof(T)) + " of device memory";
    std::size_t free_bytes = 0, total_bytes = 0;
    if (cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess)
      text += "; about " + FormatBytes(static_cast<long double>(free_bytes)) + " is free";
    else
      cudaGetLastError();
    RefuseWith(text);
  }
  // Anything else is no shortage of memory: a device gone, a driver problem.
  cudaGetLastError();
  VORN_CUDA_CHECK(status);
  return nullptr;
}

template <class T>
void* GpuStateVector<T>::AllocateBuffer(std::size_t m) {
  void* fresh = AllocateAmplitudes(m, "Resize: " + StateSubject(m));
  void* old = d_state_;
  d_state_ = fresh;
  return old;
}

template <class T>
void GpuStateVector<T>::AllocateState() {
  if (handle_) {
    AllocateBuffer(num_qubits_);
    return;
  }
  // A machine without a device, or without a driver that can serve this
  // runtime, gets one clear message before any handle.
  int devices = 0;
  const cudaError_t found = cudaGetDeviceCount(&devices);
  if (found != cudaSuccess || devices < 1) {
    cudaGetLastError();
    if (gpu::IsDriverProblem(found)) gpu::RefuseDriver(found);
    gpu::RefuseMissingDevice(found);
  }
  VORN_CUSV_CHECK(custatevecCreate(&handle_));
  VORN_CUDA_CHECK(cudaStreamCreate(&stream_));
  VORN_CUSV_CHECK(custatevecSetStream(handle_, stream_));
  int pools = 0;
  VORN_CUDA_CHECK(cudaDeviceGetAttribute(&pools, cudaDevAttrMemoryPoolsSupported, 0));
  if (pools != 0) {
    VORN_CUDA_CHECK(cudaDeviceGetDefaultMemPool(&mem_pool_, 0));
    std::uint64_t threshold = std::numeric_limits<std::uint64_t>::max();
    VORN_CUDA_CHECK(cudaMemPoolSetAttribute(mem_pool_, cudaMemPoolAttrReleaseThreshold, &threshold));
    mem_handler_ = {};
    mem_handler_.ctx = &mem_pool_;
    mem_handler_.device_alloc = MyMemPoolAlloc;
    mem_handler_.device_free = MyMemPoolFree;
    std::strncpy(mem_handler_.name, "orbitra_mempool", sizeof(mem_handler_.name) - 1);
    VORN_CUSV_CHECK(custatevecSetDeviceMemHandler(handle_, &mem_handler_));
  }
  AllocateBuffer(num_qubits_);
}

template <class T>
void GpuStateVector<T>::SetInitialState() {
  if (!handle_) LogAndThrow("", "SetInitialState: handle_ is null");
  if (!d_state_) LogAndThrow("", "SetInitialState: d_state_ is null");
  if (num_qubits_ == 0) LogAndThrow("", "SetInitialState: numqubits_ is zero");
  VORN_CUSV_CHECK(custatevecInitializeStateVector(
      handle_, d_state_, data_type_, static_cast<std::uint32_t>(num_qubits_), CUSTATEVEC_STATE_VECTOR_TYPE_ZERO));
}

template <class T>
void GpuStateVector<T>::Resize(std::size_t m) {
  if (m == std::numeric_limits<std::size_t>::max())
    LogAndThrow(log_header_, "Resize: Number of qubits has to be less than max!");
  DropSnapshot();
  if (m == 0) {
    FreeBuffer(d_state_);
    d_state_ = nullptr;
    num_qubits_ = dim_ = 0;
    classical_bits_.clear();
    decltype(samples_)().swap(samples_);
    return;
  }
  if (m == num_qubits_) return;
  if (num_qubits_ == 0) {
    num_qubits_ = m;
    try {
      AllocateState();
      SetInitialState();
    } catch (...) {
      // Nothing half-made survives: no qubits, no device resource.
      ReleaseDevice();
      num_qubits_ = dim_ = 0;
      throw;
    }
    dim_ = std::size_t{1} << m;  // m fits the word: its buffer exists
    classical_bits_.assign(m, false);
    return;
  }
  // The new buffer exists before the old one goes: a failed allocation
  // leaves the state, handle and stream as they were.
  const std::size_t old_bytes = BytesFor(num_qubits_);
  void* old = AllocateBuffer(m);
  if (m > num_qubits_) {
    // The old state tensored with |0> on the new top qubits, device to device.
    const cudaError_t copied = cudaMemcpyAsync(d_state_, old, old_bytes, cudaMemcpyDeviceToDevice, stream_);
    const cudaError_t zeroed = copied != cudaSuccess ? copied
                                                     : cudaMemsetAsync(static_cast<char*>(d_state_) + old_bytes, 0,
                                                                       BytesFor(m) - old_bytes, stream_);
    if (zeroed != cudaSuccess) {
      FreeBuffer(d_state_);
      d_state_ = old;
      VORN_CUDA_CHECK(zeroed);
    }
    FreeBuffer(old);
    num_qubits_ = m;
    dim_ = std::size_t{1} << m;
  } else {
    FreeBuffer(old);
    num_qubits_ = m;
    dim_ = std::size_t{1} << m;
    SetInitialState();
  }
  classical_bits_.resize(m, false);
}

template <class T>
void GpuStateVector<T>::ExportAmplitudes(std::complex<T>* out) const {
  if (dim_ == 0) return;
  VORN_CUDA_CHECK(cudaMemcpyAsync(out, d_state_, BytesFor(num_qubits_), cudaMemcpyDeviceToHost, stream_));
  VORN_CUDA_CHECK(cudaStreamSynchronize(stream_));
}

template <class T>
void GpuStateVector<T>::ImportAmplitudes(std::size_t n, const std::complex<T>* in) {
  if (n == 0) {
    Resize(0);
    return;
  }
  if (n != num_qubits_) {
    if (num_qubits_ == 0) {
      Resize(n);
    } else {
      void* old = AllocateBuffer(n);
      FreeBuffer(old);
      num_qubits_ = n;
      dim_ = std::size_t{1} << n;
      classical_bits_.resize(n, false);
    }
  }
  VORN_CUDA_CHECK(cudaMemcpyAsync(d_state_, in, BytesFor(n), cudaMemcpyHostToDevice, stream_));
  // The caller's buffer may go as soon as this returns.
  VORN_CUDA_CHECK(cudaStreamSynchronize(stream_));
}

// cudaFree need not wait for work still queued on the stream (its header
// says it "may" synchronise): a buffer that queued gates read or write is
// freed once the state's stream has drained.
template <class T>
void GpuStateVector<T>::FreeBuffer(void* p) noexcept {
  if (p == nullptr) return;
  if (stream_) cudaStreamSynchronize(stream_);
  cudaFree(p);
}

template <class T>
void GpuStateVector<T>::ReleaseDevice() noexcept {
  DropSnapshot();
  FreeBuffer(d_state_);
  d_state_ = nullptr;
  if (handle_) {
    custatevecDestroy(handle_);
    handle_ = nullptr;
  }
  if (stream_) {
    cudaStreamDestroy(stream_);
    stream_ = nullptr;
  }
  mem_pool_ = nullptr;
}

}  // namespace orbitra
