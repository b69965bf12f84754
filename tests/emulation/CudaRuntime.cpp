// Emulated CUDA runtime: one device whose memory is host memory kept
// inaccessible (PROT_NONE) except while an emulated call works on it, so a
// host-side touch of a device pointer crashes as it would on a real device.
// Work is done at once on the calling thread; streams only order nothing.

#include <cuda_runtime_api.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "EmuCore.h"
#include "VornEmu.h"

struct CUstream_st {
  unsigned flags;
};
struct CUmemPoolHandle_st {
  unsigned long long release_threshold;
};

namespace {

constexpr std::uint64_t kDefaultDeviceMemory = std::uint64_t{8} << 30;
constexpr unsigned char kFreshDeviceByte = 0xFF;  // uninitialised memory reads as NaN

struct Allocation {
  std::size_t size;
  std::size_t mapped;
  int open;  // nesting depth of host access
};

struct Fault {
  std::uint64_t countdown = 0;  // 0 = disarmed
  int status = 0;

  // True when this call is the one to fail.
  bool Hit() {
    if (countdown == 0) return false;
    return --countdown == 0;
  }
};

struct Device {
  std::recursive_mutex mu;
  std::map<std::uintptr_t, Allocation> allocations;
  std::set<CUstream_st*> streams;
  VornEmuCounters counters{};
  std::map<std::string, std::uint64_t> calls;
  Fault malloc_fault, pool_fault, custatevec_fault;
  std::map<std::string, Fault> named_faults;
  std::uint64_t memory = kDefaultDeviceMemory;
  int count = 1;
  int driver_version = CUDART_VERSION;  // 0: no driver installed
  int pools_supported = 1;
  int current = 0;
  std::int64_t apply_workspace = -1;
  std::int64_t sampler_workspace = -1;
  CUmemPoolHandle_st pool{0};
};

// Never destroyed: plug-ins release device memory from static destructors.
Device& Dev() {
  static Device* d = new Device;
  return *d;
}

thread_local cudaError_t last_error = cudaSuccess;

// The runtime needs a driver of its own major version or newer (minor
// versions are compatible); without one every call that needs the driver
// fails with cudaErrorInsufficientDriver, the documented meaning of that code.
bool DriverServes() {
  return Dev().driver_version / 1000 >= CUDART_VERSION / 1000;
}

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

cudaError_t Fail(cudaError_t e) {
  if (e != cudaSuccess) last_error = e;
  return e;
}

// Counts the call; a non-zero result is the injected failure to return.
int Enter(const char* fn, bool is_custatevec) {
  Device& d = Dev();
  ++d.calls[fn];
  if (is_custatevec)
    ++d.counters.custatevec_calls;
  else
    ++d.counters.cuda_calls;
  if (is_custatevec && d.custatevec_fault.Hit()) return d.custatevec_fault.status;
  auto it = d.named_faults.find(fn);
  if (it != d.named_faults.end() && it->second.Hit()) return it->second.status;
  return 0;
}

#define EMU_ENTER(name)                                                                                  \
  std::lock_guard<std::recursive_mutex> emu_lock(Dev().mu);                                              \
  if (int injected = Enter(name, false); injected != 0) return Fail(static_cast<cudaError_t>(injected)); \
  if (!DriverServes()) return Fail(cudaErrorInsufficientDriver);                                         \
  if (Dev().count == 0) return Fail(cudaErrorNoDevice)

// The allocation that holds [p, p + bytes), with its base address.
Allocation* Find(const void* p, std::size_t bytes, std::uintptr_t* base = nullptr) {
  if (p == nullptr) return nullptr;
  Device& d = Dev();
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  auto it = d.allocations.upper_bound(a);
  if (it == d.allocations.begin()) return nullptr;
  --it;
  const std::uintptr_t offset = a - it->first;
  if (offset >= it->second.size || bytes > it->second.size - offset) return nullptr;
  if (base != nullptr) *base = it->first;
  return &it->second;
}

void Protect(std::uintptr_t base, const Allocation& a, int prot) {
  mprotect(reinterpret_cast<void*>(base), a.mapped, prot);
}

cudaError_t Allocate(void** out, std::size_t size, bool pool) {
  Device& d = Dev();
  if (out == nullptr) return Fail(cudaErrorInvalidValue);
  if (size == 0) {
    *out = nullptr;
    return cudaSuccess;
  }
  Fault& fault = pool ? d.pool_fault : d.malloc_fault;
  if (fault.Hit() || d.counters.live_bytes + size > d.memory || size > d.memory) {
    return Fail(cudaErrorMemoryAllocation);
  }
  const std::size_t mapped = (size + kPage - 1) / kPage * kPage;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return Fail(cudaErrorMemoryAllocation);
  std::memset(p, kFreshDeviceByte, size);
  mprotect(p, mapped, PROT_NONE);
  d.allocations[reinterpret_cast<std::uintptr_t>(p)] = Allocation{size, mapped, 0};
  ++(pool ? d.counters.pool_allocs : d.counters.mallocs);
  ++d.counters.live_allocations;
  d.counters.live_bytes += size;
  if (d.counters.live_bytes > d.counters.peak_bytes) d.counters.peak_bytes = d.counters.live_bytes;
  *out = p;
  return cudaSuccess;
}

cudaError_t Release(void* p, bool pool) {
  Device& d = Dev();
  if (p == nullptr) return cudaSuccess;
  auto it = d.allocations.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == d.allocations.end()) return Fail(cudaErrorInvalidValue);
  munmap(p, it->second.mapped);
  d.counters.live_bytes -= it->second.size;
  --d.counters.live_allocations;
  ++(pool ? d.counters.pool_frees : d.counters.frees);
  d.allocations.erase(it);
  return cudaSuccess;
}

bool StreamValid(cudaStream_t s) {
  return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread || Dev().streams.count(s) != 0;
}

cudaError_t Copy(void* dst, const void* src, std::size_t n, cudaMemcpyKind kind) {
  Device& d = Dev();
  if (n == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return Fail(cudaErrorInvalidValue);
  const bool dst_dev = Find(dst, 0) != nullptr, src_dev = Find(src, 0) != nullptr;
  if (kind == cudaMemcpyDefault) {
    kind = src_dev ? (dst_dev ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost)
                   : (dst_dev ? cudaMemcpyHostToDevice : cudaMemcpyHostToHost);
  }
  bool want_src_dev = false, want_dst_dev = false;
  switch (kind) {
    case cudaMemcpyHostToHost:
      break;
    case cudaMemcpyHostToDevice:
      want_dst_dev = true;
      break;
    case cudaMemcpyDeviceToHost:
      want_src_dev = true;
      break;
    case cudaMemcpyDeviceToDevice:
      want_src_dev = want_dst_dev = true;
      break;
    default:
      return Fail(cudaErrorInvalidMemcpyDirection);
  }
  if (want_src_dev != src_dev || want_dst_dev != dst_dev) return Fail(cudaErrorInvalidValue);
  vornemu::DeviceAccess da, sa;
  if (want_dst_dev && !da.Open(dst, n)) return Fail(cudaErrorInvalidValue);
  if (want_src_dev && !sa.Open(src, n)) return Fail(cudaErrorInvalidValue);
  std::memmove(dst, src, n);
  switch (kind) {
    case cudaMemcpyHostToDevice:
      ++d.counters.h2d_copies;
      d.counters.h2d_bytes += n;
      break;
    case cudaMemcpyDeviceToHost:
      ++d.counters.d2h_copies;
      d.counters.d2h_bytes += n;
      break;
    case cudaMemcpyDeviceToDevice:
      ++d.counters.d2d_copies;
      d.counters.d2d_bytes += n;
      break;
    default:
      ++d.counters.h2h_copies;
  }
  return cudaSuccess;
}

cudaError_t Set(void* dst, int value, std::size_t n) {
  Device& d = Dev();
  if (n == 0) return cudaSuccess;
  vornemu::DeviceAccess a;
  if (!a.Open(dst, n)) return Fail(cudaErrorInvalidValue);
  std::memset(dst, value, n);
  ++d.counters.memsets;
  d.counters.memset_bytes += n;
  return cudaSuccess;
}

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

constexpr ErrorText kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

const ErrorText* Lookup(cudaError_t e) {
  for (const ErrorText& t : kErrors)
    if (t.code == e) return &t;
  return nullptr;
}

}  // namespace

// ---- CUDA runtime ----------------------------------------------------------

extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  if (int injected = Enter("cudaGetDeviceCount", false); injected != 0) return Fail(static_cast<cudaError_t>(injected));
  if (count == nullptr) return Fail(cudaErrorInvalidValue);
  *count = DriverServes() ? Dev().count : 0;
  if (!DriverServes()) return Fail(cudaErrorInsufficientDriver);
  return Dev().count == 0 ? Fail(cudaErrorNoDevice) : cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  EMU_ENTER("cudaGetDevice");
  if (device == nullptr) return Fail(cudaErrorInvalidValue);
  *device = Dev().current;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  EMU_ENTER("cudaSetDevice");
  if (device < 0 || device >= Dev().count) return Fail(cudaErrorInvalidDevice);
  Dev().current = device;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
  EMU_ENTER("cudaDeviceGetAttribute");
  if (value == nullptr) return Fail(cudaErrorInvalidValue);
  if (device < 0 || device >= Dev().count) return Fail(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrMemoryPoolsSupported:
      *value = Dev().pools_supported;
      break;
    case cudaDevAttrComputeCapabilityMajor:
      *value = 8;
      break;
    case cudaDevAttrComputeCapabilityMinor:
      *value = 0;
      break;
    case cudaDevAttrMultiProcessorCount:
      *value = 108;
      break;
    case cudaDevAttrWarpSize:
      *value = 32;
      break;
    default:
      *value = 0;
  }
  return cudaSuccess;
}

// (cudaGetDeviceProperties_v2 through the header's renaming.)
cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device) {
  EMU_ENTER("cudaGetDeviceProperties");
  if (prop == nullptr) return Fail(cudaErrorInvalidValue);
  if (device < 0 || device >= Dev().count) return Fail(cudaErrorInvalidDevice);
  *prop = cudaDeviceProp{};
  std::snprintf(prop->name, sizeof(prop->name), "Vorn emulated device");
  prop->totalGlobalMem = Dev().memory;
  prop->major = 8;
  prop->minor = 0;
  prop->multiProcessorCount = 108;
  prop->warpSize = 32;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  EMU_ENTER("cudaDeviceSynchronize");
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  if (int injected = Enter("cudaRuntimeGetVersion", false); injected != 0)
    return Fail(static_cast<cudaError_t>(injected));
  if (version == nullptr) return Fail(cudaErrorInvalidValue);
  *version = CUDART_VERSION;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  if (int injected = Enter("cudaDriverGetVersion", false); injected != 0)
    return Fail(static_cast<cudaError_t>(injected));
  if (version == nullptr) return Fail(cudaErrorInvalidValue);
  *version = Dev().driver_version;
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  EMU_ENTER("cudaMemGetInfo");
  if (free_bytes == nullptr || total_bytes == nullptr) return Fail(cudaErrorInvalidValue);
  const Device& d = Dev();
  *total_bytes = d.memory;
  *free_bytes = d.counters.live_bytes >= d.memory ? 0 : d.memory - d.counters.live_bytes;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, size_t size) {
  EMU_ENTER("cudaMalloc");
  return Allocate(ptr, size, false);
}

cudaError_t cudaFree(void* ptr) {
  EMU_ENTER("cudaFree");
  return Release(ptr, false);
}

cudaError_t cudaMallocAsync(void** ptr, size_t size, cudaStream_t stream) {
  EMU_ENTER("cudaMallocAsync");
  if (!StreamValid(stream)) return Fail(cudaErrorInvalidResourceHandle);
  if (!Dev().pools_supported) return Fail(cudaErrorNotSupported);
  return Allocate(ptr, size, true);
}

cudaError_t cudaMallocFromPoolAsync(void** ptr, size_t size, cudaMemPool_t pool, cudaStream_t stream) {
  EMU_ENTER("cudaMallocFromPoolAsync");
  if (pool != &Dev().pool || !Dev().pools_supported) return Fail(cudaErrorInvalidValue);
  if (!StreamValid(stream)) return Fail(cudaErrorInvalidResourceHandle);
  return Allocate(ptr, size, true);
}

cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream) {
  EMU_ENTER("cudaFreeAsync");
  if (!StreamValid(stream)) return Fail(cudaErrorInvalidResourceHandle);
  return Release(ptr, true);
}

cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t* pool, int device) {
  EMU_ENTER("cudaDeviceGetDefaultMemPool");
  if (pool == nullptr) return Fail(cudaErrorInvalidValue);
  if (device < 0 || device >= Dev().count) return Fail(cudaErrorInvalidDevice);
  if (!Dev().pools_supported) return Fail(cudaErrorNotSupported);
  *pool = &Dev().pool;
  return cudaSuccess;
}

cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t pool, enum cudaMemPoolAttr attr, void* value) {
  EMU_ENTER("cudaMemPoolSetAttribute");
  if (pool != &Dev().pool || value == nullptr) return Fail(cudaErrorInvalidValue);
  if (attr == cudaMemPoolAttrReleaseThreshold) pool->release_threshold = *static_cast<unsigned long long*>(value);
  return cudaSuccess;
}

cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t pool, enum cudaMemPoolAttr attr, void* value) {
  EMU_ENTER("cudaMemPoolGetAttribute");
  if (pool != &Dev().pool || value == nullptr) return Fail(cudaErrorInvalidValue);
  if (attr == cudaMemPoolAttrReleaseThreshold)
    *static_cast<unsigned long long*>(value) = pool->release_threshold;
  else
    *static_cast<unsigned long long*>(value) = 0;
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  EMU_ENTER("cudaMemcpy");
  return Copy(dst, src, count, kind);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind, cudaStream_t stream) {
  EMU_ENTER("cudaMemcpyAsync");
  if (!StreamValid(stream)) return Fail(cudaErrorInvalidResourceHandle);
  return Copy(dst, src, count, kind);
}

cudaError_t cudaMemset(void* dst, int value, size_t count) {
  EMU_ENTER("cudaMemset");
  return Set(dst, value, count);
}

cudaError_t cudaMemsetAsync(void* dst, int value, size_t count, cudaStream_t stream) {
  EMU_ENTER("cudaMemsetAsync");
  if (!StreamValid(stream)) return Fail(cudaErrorInvalidResourceHandle);
  return Set(dst, value, count);
}

}  // extern "C"

namespace {

cudaError_t CreateStream(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr || (flags & ~1u) != 0) return Fail(cudaErrorInvalidValue);
  auto* s = new CUstream_st{flags};
  Dev().streams.insert(s);
  ++Dev().counters.streams_created;
  ++Dev().counters.live_streams;
  *stream = s;
  return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  EMU_ENTER("cudaStreamCreateWithFlags");
  return CreateStream(stream, flags);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  EMU_ENTER("cudaStreamCreate");
  return CreateStream(stream, cudaStreamDefault);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  EMU_ENTER("cudaStreamDestroy");
  auto it = Dev().streams.find(stream);
  if (it == Dev().streams.end()) return Fail(cudaErrorInvalidResourceHandle);
  Dev().streams.erase(it);
  delete stream;
  ++Dev().counters.streams_destroyed;
  --Dev().counters.live_streams;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  EMU_ENTER("cudaStreamSynchronize");
  return StreamValid(stream) ? cudaSuccess : Fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaGetLastError(void) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Enter("cudaGetLastError", false);
  const cudaError_t e = last_error;
  last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Enter("cudaPeekAtLastError", false);
  return last_error;
}

const char* cudaGetErrorString(cudaError_t error) {
  const ErrorText* t = Lookup(error);
  return t != nullptr ? t->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const ErrorText* t = Lookup(error);
  return t != nullptr ? t->name : "cudaErrorUnknown";
}

// ---- core services for the emulated cuStateVec -----------------------------

void vornemu_core_lock(void) {
  Dev().mu.lock();
}
void vornemu_core_unlock(void) {
  Dev().mu.unlock();
}

int vornemu_core_enter(const char* function, int is_custatevec) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  return Enter(function, is_custatevec != 0);
}

int vornemu_core_access_begin(const void* p, size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  std::uintptr_t base = 0;
  Allocation* a = Find(p, bytes, &base);
  if (a == nullptr) return -1;
  if (a->open++ == 0) Protect(base, *a, PROT_READ | PROT_WRITE);
  return 0;
}

void vornemu_core_access_end(const void* p) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  std::uintptr_t base = 0;
  Allocation* a = Find(p, 0, &base);
  if (a != nullptr && a->open > 0 && --a->open == 0) Protect(base, *a, PROT_NONE);
}

int vornemu_core_stream_valid(cudaStream_t stream) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  return StreamValid(stream) ? 1 : 0;
}

int vornemu_core_device_count(void) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  return DriverServes() ? Dev().count : 0;
}

size_t vornemu_core_apply_workspace(uint32_t n_targets) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  if (Dev().apply_workspace >= 0) return static_cast<size_t>(Dev().apply_workspace);
  // Small matrices fit the context workspace; larger ones need room for the
  // matrix and a gathered block per target combination.
  return n_targets <= 4 ? 0 : (size_t{16} << (2 * n_targets));
}

size_t vornemu_core_sampler_workspace(uint32_t n_index_bits) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  if (Dev().sampler_workspace >= 0) return static_cast<size_t>(Dev().sampler_workspace);
  const std::uint64_t blocks = ((std::uint64_t{1} << n_index_bits) + 4095) / 4096;
  return static_cast<size_t>(256 * blocks);
}

void vornemu_core_object(int kind, int delta) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  VornEmuCounters& c = Dev().counters;
  if (kind == 0) {
    ++(delta > 0 ? c.handles_created : c.handles_destroyed);
    c.live_handles += delta;
  } else {
    ++(delta > 0 ? c.samplers_created : c.samplers_destroyed);
    c.live_samplers += delta;
  }
}

// ---- test controls ---------------------------------------------------------

void vornemu_counters(VornEmuCounters* out) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  if (out != nullptr) *out = Dev().counters;
}

size_t vornemu_counters_size(void) {
  return sizeof(VornEmuCounters);
}

uint64_t vornemu_calls(const char* function) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  auto it = Dev().calls.find(function != nullptr ? function : "");
  return it == Dev().calls.end() ? 0 : it->second;
}

void vornemu_reset(void) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Device& d = Dev();
  const VornEmuCounters old = d.counters;
  d.counters = VornEmuCounters{};
  d.counters.live_allocations = old.live_allocations;
  d.counters.live_bytes = old.live_bytes;
  d.counters.peak_bytes = old.live_bytes;
  d.counters.live_streams = old.live_streams;
  d.counters.live_handles = old.live_handles;
  d.counters.live_samplers = old.live_samplers;
  d.calls.clear();
  d.malloc_fault = d.pool_fault = d.custatevec_fault = Fault{};
  d.named_faults.clear();
  d.memory = kDefaultDeviceMemory;
  d.count = 1;
  d.driver_version = CUDART_VERSION;
  d.pools_supported = 1;
  d.current = 0;
  d.apply_workspace = d.sampler_workspace = -1;
}

void vornemu_fail_malloc_at(uint64_t k) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Dev().malloc_fault = Fault{k, cudaErrorMemoryAllocation};
}

void vornemu_fail_pool_alloc_at(uint64_t k) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Dev().pool_fault = Fault{k, cudaErrorMemoryAllocation};
}

void vornemu_fail_custatevec_call_at(uint64_t k, int status) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Dev().custatevec_fault = Fault{k, status};
}

void vornemu_fail_call_at(const char* function, uint64_t k, int status) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  if (function == nullptr) return;
  if (k == 0)
    Dev().named_faults.erase(function);
  else
    Dev().named_faults[function] = Fault{k, status};
}

void vornemu_set_device_memory(uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Dev().memory = bytes;
}

void vornemu_set_device_count(int count) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Dev().count = count < 0 ? 0 : count;
}

void vornemu_set_driver_version(int version) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Dev().driver_version = version < 0 ? 0 : version;
}

void vornemu_set_memory_pools_supported(int supported) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Dev().pools_supported = supported != 0 ? 1 : 0;
}

void vornemu_set_workspace_sizes(int64_t apply_matrix, int64_t sampler) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Dev().apply_workspace = apply_matrix < 0 ? -1 : apply_matrix;
  Dev().sampler_workspace = sampler < 0 ? -1 : sampler;
}

int vornemu_is_device_pointer(const void* p) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  return Find(p, 0) != nullptr ? 1 : 0;
}

int vornemu_peek(void* dst, const void* device_src, size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  if (dst == nullptr) return -1;
  vornemu::DeviceAccess a;
  if (!a.Open(device_src, bytes)) return -1;
  std::memcpy(dst, device_src, bytes);
  return 0;
}

}  // extern "C"
