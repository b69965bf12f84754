#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "impl/state/CuStateVector.h"
#include "impl/state/CuStateVectorCheck.h"
#include "impl/state/SparePolicy.h"
#include "support/LogAndThrow.h"
#include "support/MemoryBudget.h"

namespace orbitra {

namespace gpu {

// Memory the scratch pool keeps across synchronisations for the next
// cuStateVec call (the runtime gives back what exceeds it at the next
// synchronisation); the library's workspaces are small next to it.
inline constexpr std::uint64_t kPoolKeepBytes = std::uint64_t{64} << 20;

// Whether an idle state keeps its amplitude buffer of `bytes` for the next
// run: the CPU engine's spare policy, whole buffers only (a device
// allocation cannot be shrunk in place), against the device's free memory.
inline bool KeepsBuffer(std::size_t bytes) {
  if (bytes <= storage::SparePolicy::kAlwaysKeepBytes) return true;
  if (bytes > storage::SparePolicy::kMaxKeepBytes) return false;
  std::size_t free_bytes = 0, total_bytes = 0;
  if (cudaMemGetInfo(&free_bytes, &total_bytes) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return storage::SparePolicy::KeepBytes(bytes, free_bytes) == bytes;
}

}  // namespace gpu

inline int MyMemPoolAlloc(void* ctx, void** ptr, std::size_t size, cudaStream_t stream) {
  const cudaError_t status = cudaMallocFromPoolAsync(ptr, size, *static_cast<cudaMemPool_t*>(ctx), stream);
  gpu::pool_alloc_error = status;
  return static_cast<int>(status);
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
  VORN_CUDA_CHECK(status);
  return nullptr;
}

template <class T>
void* GpuStateVector<T>::AllocateBuffer(std::size_t m) {
  void* fresh = AllocateAmplitudes(m, "Resize: " + StateSubject(m));
  void* old = d_state_;
  d_state_ = fresh;
  buffer_bytes_ = BytesFor(m);
  return old;
}

template <class T>
void GpuStateVector<T>::EnsureBuffer(std::size_t m, bool keep) {
  const std::size_t bytes = BytesFor(m);
  if (d_state_ && bytes != 0 && bytes <= buffer_bytes_) return;
  if (!keep && d_state_) {
    // Nothing in it is needed: room first.
    FreeBuffer(d_state_);
    d_state_ = nullptr;
    buffer_bytes_ = 0;
  }
  const std::size_t old_capacity = buffer_bytes_;
  // The new buffer exists before the old one goes: a failed allocation
  // leaves the state as it was.
  void* old = AllocateBuffer(m);
  if (!old) return;
  const cudaError_t copied = cudaMemcpyAsync(d_state_, old, BytesFor(num_qubits_), cudaMemcpyDeviceToDevice, stream_);
  if (copied != cudaSuccess) {
    FreeBuffer(d_state_);
    d_state_ = old;
    buffer_bytes_ = old_capacity;
    VORN_CUDA_CHECK(copied);
  }
  FreeBuffer(old);
}

template <class T>
void GpuStateVector<T>::CreatePool() {
  int pools = 0;
  VORN_CUDA_CHECK(cudaDeviceGetAttribute(&pools, cudaDevAttrMemoryPoolsSupported, device_));
  if (pools == 0) return;
  // A pool of the plug-in's own: the device's default pool is the whole
  // process's (other libraries' cudaMallocAsync draw from it), and its
  // release threshold is theirs to set.
  cudaMemPoolProps props{};
  props.allocType = cudaMemAllocationTypePinned;
  props.handleTypes = cudaMemHandleTypeNone;
  props.location.type = cudaMemLocationTypeDevice;
  props.location.id = device_;
  VORN_CUDA_CHECK(cudaMemPoolCreate(&mem_pool_, &props));
  std::uint64_t threshold = gpu::kPoolKeepBytes;
  VORN_CUDA_CHECK(cudaMemPoolSetAttribute(mem_pool_, cudaMemPoolAttrReleaseThreshold, &threshold));
  mem_handler_ = {};
  mem_handler_.ctx = &mem_pool_;
  mem_handler_.device_alloc = MyMemPoolAlloc;
  mem_handler_.device_free = MyMemPoolFree;
  std::strncpy(mem_handler_.name, "orbitra_mempool", sizeof(mem_handler_.name) - 1);
  VORN_CUSV_CHECK(custatevecSetDeviceMemHandler(handle_, &mem_handler_));
}

template <class T>
void GpuStateVector<T>::AllocateState() {
  if (handle_) {
    EnsureBuffer(num_qubits_, false);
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
  // Everything of this state lives on the device current now.
  VORN_CUDA_CHECK(cudaGetDevice(&device_));
  VORN_CUSV_CHECK(custatevecCreate(&handle_));
  // Non-blocking: the state's work neither waits for nor holds up work the
  // host or other libraries put on the legacy default stream.
  VORN_CUDA_CHECK(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking));
  VORN_CUSV_CHECK(custatevecSetStream(handle_, stream_));
  CreatePool();
  EnsureBuffer(num_qubits_, false);
}

template <class T>
void GpuStateVector<T>::SetInitialState() {
  if (!handle_) LogAndThrow("", "SetInitialState: handle_ is null");
  if (!d_state_) LogAndThrow("", "SetInitialState: d_state_ is null");
  if (num_qubits_ == 0) LogAndThrow("", "SetInitialState: numqubits_ is zero");
  const auto device = OnDevice();
  VORN_CUSV_CHECK(custatevecInitializeStateVector(
      handle_, d_state_, data_type_, static_cast<std::uint32_t>(num_qubits_), CUSTATEVEC_STATE_VECTOR_TYPE_ZERO));
}

template <class T>
void GpuStateVector<T>::Resize(std::size_t m) {
  if (m == std::numeric_limits<std::size_t>::max())
    LogAndThrow(log_header_, "Resize: Number of qubits has to be less than max!");
  DropSnapshot();
  if (m == 0) {
    // The buffer stays for the next run while the policy allows (asked of
    // the state's device: the policy reads its free memory).
    bool keep = false;
    if (d_state_) {
      try {
        const auto device = OnDevice();
        keep = gpu::KeepsBuffer(buffer_bytes_);
      } catch (const std::exception&) {
        // A device that cannot be asked keeps nothing.
      }
    }
    if (d_state_ && !keep) {
      FreeBuffer(d_state_);
      d_state_ = nullptr;
      buffer_bytes_ = 0;
    }
    num_qubits_ = dim_ = 0;
    classical_bits_.clear();
    decltype(samples_)().swap(samples_);
    return;
  }
  if (m == num_qubits_) return;
  if (num_qubits_ == 0) {
    num_qubits_ = m;
    try {
      const auto device = OnDevice();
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
  const auto device = OnDevice();
  if (m > num_qubits_) {
    // The old state tensored with |0> on the new top qubits: the old
    // amplitudes stay where they are and the rest is zeroed.
    const std::size_t old_bytes = BytesFor(num_qubits_);
    EnsureBuffer(m, true);
    VORN_CUDA_CHECK(cudaMemsetAsync(static_cast<char*>(d_state_) + old_bytes, 0, BytesFor(m) - old_bytes, stream_));
    num_qubits_ = m;
    dim_ = std::size_t{1} << m;
  } else {
    num_qubits_ = m;
    dim_ = std::size_t{1} << m;
    SetInitialState();
  }
  classical_bits_.resize(m, false);
}

template <class T>
void GpuStateVector<T>::ExportAmplitudes(std::complex<T>* out) const {
  if (dim_ == 0) return;
  const auto device = OnDevice();
  VORN_CUDA_CHECK(cudaMemcpyAsync(out, d_state_, BytesFor(num_qubits_), cudaMemcpyDeviceToHost, stream_));
  Synchronize();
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
      const auto device = OnDevice();
      EnsureBuffer(n, true);  // the state stays as it was if this fails
      num_qubits_ = n;
      dim_ = std::size_t{1} << n;
      classical_bits_.resize(n, false);
    }
  }
  const auto device = OnDevice();
  VORN_CUDA_CHECK(cudaMemcpyAsync(d_state_, in, BytesFor(n), cudaMemcpyHostToDevice, stream_));
  // The caller's buffer may go as soon as this returns.
  Synchronize();
}

template <class T>
void GpuStateVector<T>::Synchronize() const {
  if (!stream_) return;
  const auto device = OnDevice();
  const cudaError_t waited = cudaStreamSynchronize(stream_);
  VORN_CUDA_CHECK(std::exchange(deferred_error_, cudaSuccess));
  VORN_CUDA_CHECK(waited);
}

template <class T>
void GpuStateVector<T>::CheckAsyncErrors() const {
  if (!stream_) return;
  VORN_CUDA_CHECK(std::exchange(deferred_error_, cudaSuccess));
  const auto device = OnDevice();
  const cudaError_t status = cudaStreamQuery(stream_);
  if (status != cudaErrorNotReady) VORN_CUDA_CHECK(status);
}

// cudaFree need not wait for work still queued on the stream (its header
// says it "may" synchronise): a buffer that queued work reads or writes is
// freed once the state's stream has drained. A failure is raised at the
// next check: freeing runs where nothing may throw.
template <class T>
void GpuStateVector<T>::FreeBuffer(void* p) noexcept {
  if (p == nullptr) return;
  cudaError_t status = stream_ ? cudaStreamSynchronize(stream_) : cudaSuccess;
  const cudaError_t freed = cudaFree(p);
  if (status == cudaSuccess) status = freed;
  if (deferred_error_ == cudaSuccess) deferred_error_ = status;
}

template <class T>
void GpuStateVector<T>::ReleaseDevice() noexcept {
  if (device_ < 0 && !handle_ && !stream_ && !d_state_) return;
  int current = -1;
  const bool switched = device_ >= 0 && cudaGetDevice(&current) == cudaSuccess && current != device_ &&
                        cudaSetDevice(device_) == cudaSuccess;
  DropSnapshot();
  ReleaseSamplerWorkspace();
  FreeBuffer(d_state_);
  d_state_ = nullptr;
  buffer_bytes_ = 0;
  if (handle_) {
    custatevecDestroy(handle_);
    handle_ = nullptr;
  }
  if (stream_) {
    cudaStreamDestroy(stream_);
    stream_ = nullptr;
  }
  // The pool's memory goes once the work that frees into it is done.
  if (mem_pool_) {
    cudaMemPoolDestroy(mem_pool_);
    mem_pool_ = nullptr;
  }
  if (switched) cudaSetDevice(current);
  cudaGetLastError();  // nothing of a released state is reported later
  deferred_error_ = cudaSuccess;
  device_ = -1;
}

}  // namespace orbitra
