#pragma once

#include <cuda_runtime_api.h>
#include <custatevec.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "support/Exceptions.h"
#include "support/LogAndThrow.h"
#include "support/MemoryBudget.h"

namespace orbitra::gpu {

inline const std::string kLogHeader = "GPU StateVector => ";

// "CUDA error 35 (cudaErrorInsufficientDriver): CUDA driver version is
// insufficient for CUDA runtime version"
inline std::string CudaErrorText(cudaError_t status) {
  const char* name = cudaGetErrorName(status);
  const char* text = cudaGetErrorString(status);
  return "CUDA error " + std::to_string(static_cast<int>(status)) + " (" + (name ? name : "unnamed") +
         "): " + (text ? text : "no description");
}

// The last failure of a stream-ordered allocation for cuStateVec's memory
// handler on this thread: the library reports any of them as an allocator
// error, and only a shortage of memory is out-of-memory.
inline thread_local cudaError_t pool_alloc_error = cudaSuccess;

// Errors the runtime documents as leaving the process's CUDA context
// unusable: every later call returns them.
inline bool IsStickyError(cudaError_t status) {
  switch (status) {
    case cudaErrorIllegalAddress:
    case cudaErrorLaunchTimeout:
    case cudaErrorAssert:
    case cudaErrorHardwareStackError:
    case cudaErrorIllegalInstruction:
    case cudaErrorMisalignedAddress:
    case cudaErrorInvalidAddressSpace:
    case cudaErrorInvalidPc:
    case cudaErrorLaunchFailure:
    case cudaErrorContained:
    case cudaErrorExternalDevice:
      return true;
    default:
      return false;
  }
}

// A version as the runtime reports it, 12090, read as "12.9".
inline std::string CudaVersionText(int version) {
  return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

// The runtime cannot reach a device through the driver at all.
inline bool IsDriverProblem(cudaError_t status) {
  return status == cudaErrorInsufficientDriver || status == cudaErrorStubLibrary ||
         status == cudaErrorCallRequiresNewerDriver;
}

// The device is not there (any more), or takes no work.
inline bool IsDeviceGone(cudaError_t status) {
  return status == cudaErrorNoDevice || status == cudaErrorDevicesUnavailable;
}

// Problems of the machine rather than of a call are refusals, with their own
// messages, logged at error level like every refusal of either plug-in.

[[noreturn]] inline void RefuseMissingDevice(cudaError_t status) {
  LogAndThrow(kLogHeader, "no CUDA device found (" +
                              std::string(status != cudaSuccess ? cudaGetErrorString(status) : "device count is 0") +
                              "): the vorn-gpu target needs an NVIDIA GPU; use the vorn target on the CPU");
}

[[noreturn]] inline void RefuseDriver(cudaError_t status) {
  int driver = 0, runtime = 0;
  if (cudaDriverGetVersion(&driver) != cudaSuccess) driver = 0;
  if (cudaRuntimeGetVersion(&runtime) != cudaSuccess) runtime = CUDART_VERSION;
  cudaGetLastError();
  const std::string found =
      driver == 0 ? "no NVIDIA driver is installed" : "the installed driver supports CUDA " + CudaVersionText(driver);
  LogAndThrow(kLogHeader, "the NVIDIA driver cannot run this CUDA runtime (" + CudaErrorText(status) + "): " + found +
                              ", and the runtime is CUDA " + CudaVersionText(runtime) + "; install a driver for CUDA " +
                              std::to_string(runtime / 1000) + ", or use the vorn target on the CPU");
}

[[noreturn]] inline void RefuseLostDevice(cudaError_t status, const std::string& where) {
  LogAndThrow(kLogHeader, "the CUDA device is no longer available (" + CudaErrorText(status) + ", at " + where +
                              "): the state on it is lost; the next run looks for a device again");
}

[[noreturn]] inline void RefuseDeviceMemory(const std::string& what, const std::string& where) {
  RefuseWith(kLogHeader + "out of device memory (" + what + ", at " + where + ")");
}

inline std::string Where(const char* file, int line) {
  return std::string(file) + ":" + std::to_string(line);
}

// Device work that failed after it was queued is reported at a later call.
[[noreturn]] inline void RaiseBrokenContext(cudaError_t status, const std::string& where) {
  throw std::runtime_error(kLogHeader + "device work failed (" + CudaErrorText(status) + ", reported at " + where +
                           "): the process's CUDA context is unusable; restart the process to use the GPU again");
}

// Other device-call failures carry the failing file (relative to the
// project: the build maps the source directory away) and line; they are
// thrown, not logged, so a caller that recovers leaves no trace in the log.
inline void CheckCusv(custatevecStatus_t status, const char* file, int line) {
  if (status == CUSTATEVEC_STATUS_SUCCESS) return;
  const char* text = custatevecGetErrorString(status);
  const std::string code = "code=" + std::to_string(static_cast<int>(status)) + " (" + (text ? text : "") + ")";
  if (status == CUSTATEVEC_STATUS_DEVICE_ALLOCATOR_ERROR) {
    // The pool's handler failed: out of memory only when the pool said so.
    const cudaError_t cause = std::exchange(pool_alloc_error, cudaSuccess);
    if (cause != cudaSuccess && cause != cudaErrorMemoryAllocation) {
      cudaGetLastError();
      throw std::runtime_error("cuStateVec error at " + Where(file, line) + " " + code + "; the memory handler got " +
                               CudaErrorText(cause));
    }
    RefuseDeviceMemory("cuStateVec " + code, Where(file, line));
  }
  if (status == CUSTATEVEC_STATUS_ALLOC_FAILED) RefuseDeviceMemory("cuStateVec " + code, Where(file, line));
  // A failed execution carries the CUDA error behind it, when there is one.
  if (status == CUSTATEVEC_STATUS_EXECUTION_FAILED) {
    const cudaError_t cause = cudaPeekAtLastError();
    if (IsStickyError(cause)) RaiseBrokenContext(cause, Where(file, line));
    if (cause != cudaSuccess) {
      cudaGetLastError();
      throw std::runtime_error("cuStateVec error at " + Where(file, line) + " " + code + "; " + CudaErrorText(cause));
    }
  }
  throw std::runtime_error("cuStateVec error at " + Where(file, line) + " " + code);
}

inline void CheckCuda(cudaError_t status, const char* file, int line) {
  if (status == cudaSuccess) return;
  if (status == cudaErrorMemoryAllocation) RefuseDeviceMemory(CudaErrorText(status), Where(file, line));
  if (IsDriverProblem(status)) RefuseDriver(status);
  if (IsDeviceGone(status)) RefuseLostDevice(status, Where(file, line));
  if (IsStickyError(status)) RaiseBrokenContext(status, Where(file, line));
  // A non-sticky error is read once: clear it so the next call starts clean.
  cudaGetLastError();
  const char* name = cudaGetErrorName(status);
  const char* text = cudaGetErrorString(status);
  throw std::runtime_error("CUDA error at " + Where(file, line) + " code=" + std::to_string(static_cast<int>(status)) +
                           " " + (name ? name : "") + " (" + (text ? text : "") + ")");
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
