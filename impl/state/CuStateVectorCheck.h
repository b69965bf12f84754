#pragma once

#include <cuda_runtime_api.h>
#include <custatevec.h>

#include <stdexcept>
#include <string>

#include "support/Exceptions.h"

namespace orbitra::gpu {

// Device-call failures carry the failing file and line; they are thrown,
// not logged, so a caller that recovers leaves no trace in the log.
inline void CheckCusv(custatevecStatus_t status, const char* file, int line) {
  if (status == CUSTATEVEC_STATUS_SUCCESS) return;
  const char* text = custatevecGetErrorString(status);
  throw std::runtime_error("cuStateVec error at " + std::string(file) + ":" + std::to_string(line) +
                           " code=" + std::to_string(static_cast<int>(status)) + " (" + (text ? text : "") + ")");
}

inline void CheckCuda(cudaError_t status, const char* file, int line) {
  if (status == cudaSuccess) return;
  const char* text = cudaGetErrorString(status);
  throw std::runtime_error("CUDA error at " + std::string(file) + ":" + std::to_string(line) +
                           " code=" + std::to_string(static_cast<int>(status)) + " (" + (text ? text : "") + ")");
}

}  // namespace orbitra::gpu

namespace orbitra {

// For callers that only need to know that a runtime call failed.
inline void check_cuda(cudaError_t status) {
  if (status != cudaSuccess) throw exceptions::Unknown("a CUDA method failed");
}

}  // namespace orbitra

#define VORN_CUSV_CHECK(call) ::orbitra::gpu::CheckCusv((call), __FILE__, __LINE__)
#define VORN_CUDA_CHECK(call) ::orbitra::gpu::CheckCuda((call), __FILE__, __LINE__)
