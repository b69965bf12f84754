#pragma once

#include <cuda_runtime_api.h>
#include <custatevec.h>

#include <cstddef>

#include "impl/state/CuStateVectorCheck.h"

namespace orbitra::gpu {

// Makes `device` the calling thread's current device for the scope's life,
// and gives the caller's choice back after: a handle, stream and memory
// belong to the device current at their creation, and the plug-in must not
// change the device its host or other libraries work on. device < 0: no-op.
class DeviceScope {
 public:
  explicit DeviceScope(int device) {
    if (device < 0) return;
    int current = -1;
    VORN_CUDA_CHECK(cudaGetDevice(&current));
    if (current == device) return;
    VORN_CUDA_CHECK(cudaSetDevice(device));
    previous_ = current;
  }
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;
  ~DeviceScope() {
    if (previous_ >= 0) cudaSetDevice(previous_);
  }

 private:
  int previous_ = -1;
};

// Device memory from cudaMalloc for work queued on `stream`, freed on every
// path out of the scope that asked for it once that work is done. Zero bytes
// allocate nothing.
class DeviceBuffer {
 public:
  DeviceBuffer(std::size_t bytes, cudaStream_t stream) : stream_(stream) {
    if (bytes != 0) VORN_CUDA_CHECK(cudaMalloc(&ptr_, bytes));
    bytes_ = bytes;
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() {
    if (!ptr_) return;
    cudaStreamSynchronize(stream_);  // cudaFree need not wait for it
    cudaFree(ptr_);
  }

  void* get() const { return ptr_; }
  std::size_t size() const { return bytes_; }

 private:
  cudaStream_t stream_ = nullptr;
  void* ptr_ = nullptr;
  std::size_t bytes_ = 0;
};

// The workspace of one cuStateVec call: none when the library draws it from
// the pool's memory handler itself (a cudaMalloc would synchronise the
// device), else as large as `size_query` reports.
template <class SizeQuery>
DeviceBuffer CallWorkspace(bool pooled, cudaStream_t stream, SizeQuery size_query) {
  std::size_t bytes = 0;
  if (!pooled) VORN_CUSV_CHECK(size_query(&bytes));
  return DeviceBuffer(bytes, stream);
}

// A sampler descriptor, destroyed on every path out of Sample.
class SamplerOwner {
 public:
  SamplerOwner() = default;
  SamplerOwner(const SamplerOwner&) = delete;
  SamplerOwner& operator=(const SamplerOwner&) = delete;
  ~SamplerOwner() {
    if (sampler_) custatevecSamplerDestroy(sampler_);
  }
  custatevecSamplerDescriptor_t* out() { return &sampler_; }
  custatevecSamplerDescriptor_t get() const { return sampler_; }

 private:
  custatevecSamplerDescriptor_t sampler_ = nullptr;
};

}  // namespace orbitra::gpu
