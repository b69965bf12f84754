#pragma once

#include <cuda_runtime_api.h>
#include <custatevec.h>

#include <cstddef>

#include "impl/state/CuStateVectorCheck.h"

namespace orbitra::gpu {

// Device memory from cudaMalloc, freed on every path out of the scope that
// asked for it. Zero bytes allocate nothing.
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  explicit DeviceBuffer(std::size_t bytes) {
    if (bytes != 0) VORN_CUDA_CHECK(cudaMalloc(&ptr_, bytes));
    bytes_ = bytes;
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() {
    if (ptr_) cudaFree(ptr_);
  }

  void* get() const { return ptr_; }
  std::size_t size() const { return bytes_; }

 private:
  void* ptr_ = nullptr;
  std::size_t bytes_ = 0;
};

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
