#pragma once

// Test controls of the device emulation. They are exported by the emulated
// libcudart.so.12 only; tests reach them by linking it or through
// dlsym(RTLD_DEFAULT, "vornemu_...") / ctypes. Nothing shipped calls them.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornEmuCounters {
  uint64_t mallocs;           // successful cudaMalloc of a non-zero size
  uint64_t frees;             // successful cudaFree of a non-null pointer
  uint64_t pool_allocs;       // successful cudaMallocAsync / cudaMallocFromPoolAsync
  uint64_t pool_frees;        // successful cudaFreeAsync of a non-null pointer
  uint64_t live_allocations;  // device allocations of either kind not freed yet
  uint64_t live_bytes;        // their sizes
  uint64_t peak_bytes;        // largest live_bytes seen since the last reset
  uint64_t h2d_copies, h2d_bytes;
  uint64_t d2h_copies, d2h_bytes;
  uint64_t d2d_copies, d2d_bytes;
  uint64_t h2h_copies;
  uint64_t memsets, memset_bytes;
  uint64_t streams_created, streams_destroyed, live_streams;
  uint64_t handles_created, handles_destroyed, live_handles;
  uint64_t samplers_created, samplers_destroyed, live_samplers;
  uint64_t custatevec_calls;  // every cuStateVec call, failed ones included
  uint64_t cuda_calls;        // every CUDA runtime call, failed ones included
  uint64_t pool_new_blocks;   // stream-ordered allocations the pool had to take from the device
  uint64_t pool_idle_bytes;   // memory pools hold, freed but not given back
  uint64_t pools_created, pools_destroyed;
  uint64_t syncs;  // points where the host waited for device work
  uint64_t work_queued, work_run, work_faults;
} VornEmuCounters;

void vornemu_counters(VornEmuCounters* out);
// sizeof(VornEmuCounters), for bindings to check their copy of the layout.
size_t vornemu_counters_size(void);
// Calls of one function by name ("cudaMalloc", "custatevecApplyMatrix"...).
uint64_t vornemu_calls(const char* function);

// Runs the work still queued, clears the device's errors (sticky ones
// included, as a new process would), zeroes the counters and call counts,
// disarms every fault and restores the default device (one device, 8 GiB, a
// driver for the runtime, memory pools, default workspace sizes).
// Live allocations, streams, handles, samplers and pool memory stay and are
// still counted as live.
void vornemu_reset(void);

// The k-th cudaMalloc from now (1 = the next) fails with
// cudaErrorMemoryAllocation; 0 disarms.
void vornemu_fail_malloc_at(uint64_t k);
// The same for stream-ordered allocations (cudaMallocAsync,
// cudaMallocFromPoolAsync).
void vornemu_fail_pool_alloc_at(uint64_t k);
// The k-th cuStateVec call from now, whatever the function, returns status
// without doing anything; 0 disarms.
void vornemu_fail_custatevec_call_at(uint64_t k, int status);
// The k-th call from now of the named function (CUDA runtime or cuStateVec)
// returns status without doing anything; 0 disarms that function's fault.
void vornemu_fail_call_at(const char* function, uint64_t k, int status);

// The k-th piece of device work to run from now fails with `error` instead of
// running: reported at the next synchronisation, and for good if sticky.
void vornemu_fail_work_at(uint64_t k, int error, int sticky);
// Runs all queued device work without counting a synchronisation.
void vornemu_synchronize(void);

// Device memory the emulated device offers (bytes); allocations past it fail
// with cudaErrorMemoryAllocation and cudaMemGetInfo reports it.
void vornemu_set_device_memory(uint64_t bytes);
// 0 emulates a machine without a device: cudaGetDeviceCount returns
// cudaErrorNoDevice and every other device call fails the same way.
void vornemu_set_device_count(int count);
// The CUDA version the installed driver supports, as cudaDriverGetVersion
// reports it (12090 for 12.9); 0 emulates a machine without a driver. Below
// the runtime's major version every call that needs the driver fails with
// cudaErrorInsufficientDriver (35) and no device is counted.
void vornemu_set_driver_version(int version);
// Whether device 0 reports cudaDevAttrMemoryPoolsSupported.
void vornemu_set_memory_pools_supported(int supported);
// Workspace sizes cuStateVec asks for: custatevecApplyMatrixGetWorkspaceSize
// and custatevecSamplerCreate. -1 restores the emulation's default (0 for
// matrices of up to 4 targets, 256 bytes per 4096 amplitudes for the sampler).
void vornemu_set_workspace_sizes(int64_t apply_matrix, int64_t sampler);

// Whether p lies inside a live device allocation.
int vornemu_is_device_pointer(const void* p);
// Reads device memory for a test without counting a copy; 0 on success.
int vornemu_peek(void* dst, const void* device_src, size_t bytes);

#ifdef __cplusplus
}
#endif
