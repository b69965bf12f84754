// Emulated CUDA runtime: devices whose memory is host memory kept
// inaccessible (PROT_NONE) except while emulated work runs on it, so a
// host-side touch of a device pointer crashes as it would on a real device.
// Stream-ordered work is queued per stream and runs only at the points where
// the runtime documents that the host waits for it (stream and device
// synchronisation, blocking copies, host results of cuStateVec), so a result
// read without them is stale, and work that reaches memory freed meanwhile
// fails at the next synchronisation as an illegal address does on a device.

#include <cuda_runtime_api.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "EmuCore.h"
#include "VornEmu.h"

struct CUstream_st {
  unsigned flags;
  int device;
  std::deque<std::function<void()>> queue;
};

struct CUmemPoolHandle_st {
  int device = 0;
  bool is_default = true;
  bool destroyed = false;
  unsigned long long release_threshold = 0;
  std::uint64_t reserved = 0;              // bytes the pool holds from the device, in use or not
  std::uint64_t used = 0;                  // of which handed out
  std::multimap<std::size_t, void*> idle;  // freed blocks kept for reuse, by size
};

namespace {

constexpr std::uint64_t kDefaultDeviceMemory = std::uint64_t{8} << 30;
constexpr unsigned char kFreshDeviceByte = 0xFF;  // uninitialised memory reads as NaN
constexpr int kMaxDevices = 8;

struct Allocation {
  std::size_t size;
  std::size_t mapped;
  int open;  // nesting depth of host access
  int device;
  CUmemPoolHandle_st* pool;  // null for cudaMalloc
  int state;                 // kInUse, kFreeing (freed on a stream that has not got there) or kIdle
  CUstream_st* freeing_on;   // the stream of a kFreeing block
  std::uint64_t generation;  // counts the block's allocations
};

constexpr int kIdle = 0, kInUse = 1, kFreeing = 2;

struct Fault {
  std::uint64_t countdown = 0;  // 0 = disarmed
  int status = 0;
  bool sticky = false;

  // True when this call is the one to fail.
  bool Hit() {
    if (countdown == 0) return false;
    return --countdown == 0;
  }
};

struct Device {
  std::recursive_mutex mu;
  std::map<std::uintptr_t, Allocation> allocations;
  std::vector<CUstream_st*> streams;  // in creation order
  CUstream_st legacy{0, 0, {}};       // the NULL stream (legacy semantics)
  CUstream_st per_thread{0, 0, {}};
  VornEmuCounters counters{};
  std::map<std::string, std::uint64_t> calls;
  Fault malloc_fault, pool_fault, custatevec_fault, work_fault;
  std::map<std::string, Fault> named_faults;
  std::uint64_t memory = kDefaultDeviceMemory;
  int count = 1;
  int driver_version = CUDART_VERSION;  // 0: no driver installed
  int pools_supported = 1;
  int current = 0;
  std::int64_t apply_workspace = -1;
  std::int64_t sampler_workspace = -1;
  CUmemPoolHandle_st default_pools[kMaxDevices];
  std::set<CUmemPoolHandle_st*> created_pools;
  // Errors of device work: a sticky one stays for every later call; a
  // non-sticky one is reported once, by the next call that synchronises.
  cudaError_t sticky = cudaSuccess;
  cudaError_t pending = cudaSuccess;
};

// Never destroyed: plug-ins release device memory from static destructors.
Device& Dev() {
  static Device* d = [] {
    auto* dev = new Device;
    for (int i = 0; i < kMaxDevices; ++i) dev->default_pools[i].device = i;
    return dev;
  }();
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

// After a sticky error every call fails with it (the documented "any further
// CUDA work will return the same error"); releasing calls still release, so
// that tests do not leak, and report it.
#define EMU_ENTER_RELEASE(name)                                                                          \
  std::lock_guard<std::recursive_mutex> emu_lock(Dev().mu);                                              \
  if (int injected = Enter(name, false); injected != 0) return Fail(static_cast<cudaError_t>(injected)); \
  if (!DriverServes()) return Fail(cudaErrorInsufficientDriver);                                         \
  if (Dev().count == 0) return Fail(cudaErrorNoDevice)
#define EMU_ENTER(name)    \
  EMU_ENTER_RELEASE(name); \
  if (Dev().sticky != cudaSuccess) return Fail(Dev().sticky)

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
  if (it->second.state == kIdle) return nullptr;  // idle in a pool: nobody's memory
  if (base != nullptr) *base = it->first;
  return &it->second;
}

void Protect(std::uintptr_t base, const Allocation& a, int prot) {
  mprotect(reinterpret_cast<void*>(base), a.mapped, prot);
}

std::uint64_t PoolReserved() {
  Device& d = Dev();
  std::uint64_t bytes = 0;
  for (const auto& p : d.default_pools) bytes += p.reserved - p.used;
  for (const auto* p : d.created_pools) bytes += p->reserved - p->used;
  return bytes;
}

void UpdateReservedCounter() {
  Dev().counters.pool_idle_bytes = PoolReserved();
}

// Device memory mapped and counted. The address range of freed memory is
// never handed out again (it stays reserved, inaccessible), so work that
// still reaches a freed buffer always faults instead of finding a new one.
cudaError_t MapNew(void** out, std::size_t size, CUmemPoolHandle_st* pool) {
  Device& d = Dev();
  if (d.counters.live_bytes + PoolReserved() + size > d.memory || size > d.memory)
    return Fail(cudaErrorMemoryAllocation);
  const std::size_t mapped = (size + kPage - 1) / kPage * kPage;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return Fail(cudaErrorMemoryAllocation);
  std::memset(p, kFreshDeviceByte, size);
  mprotect(p, mapped, PROT_NONE);
  d.allocations[reinterpret_cast<std::uintptr_t>(p)] = Allocation{size, mapped, 0, d.current, pool, kInUse, nullptr, 1};
  *out = p;
  return cudaSuccess;
}

void Unmap(std::map<std::uintptr_t, Allocation>::iterator it) {
  void* p = reinterpret_cast<void*>(it->first);
  mmap(p, it->second.mapped, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  Dev().allocations.erase(it);
}

void CountLive(std::size_t size) {
  VornEmuCounters& c = Dev().counters;
  ++c.live_allocations;
  c.live_bytes += size;
  if (c.live_bytes > c.peak_bytes) c.peak_bytes = c.live_bytes;
}

cudaError_t Allocate(void** out, std::size_t size) {
  Device& d = Dev();
  if (out == nullptr) return Fail(cudaErrorInvalidValue);
  if (size == 0) {
    *out = nullptr;
    return cudaSuccess;
  }
  if (d.malloc_fault.Hit()) return Fail(cudaErrorMemoryAllocation);
  if (cudaError_t e = MapNew(out, size, nullptr); e != cudaSuccess) return e;
  ++d.counters.mallocs;
  CountLive(size);
  return cudaSuccess;
}

void ReleaseIdle(CUmemPoolHandle_st* pool, std::uint64_t keep);

// A block from the pool: one freed on the same stream (stream order makes
// it free for work queued after), else an idle one that fits, else new
// device memory (after giving back idle blocks that could make room).
cudaError_t PoolAllocate(void** out, std::size_t size, CUmemPoolHandle_st* pool, CUstream_st* stream) {
  Device& d = Dev();
  if (out == nullptr) return Fail(cudaErrorInvalidValue);
  if (size == 0) {
    *out = nullptr;
    return cudaSuccess;
  }
  if (d.pool_fault.Hit()) return Fail(cudaErrorMemoryAllocation);
  void* reuse = nullptr;
  for (auto& [base, a] : d.allocations)
    if (a.pool == pool && a.state == kFreeing && a.freeing_on == stream && a.size >= size) {
      reuse = reinterpret_cast<void*>(base);
      break;
    }
  if (reuse == nullptr) {
    auto fit = pool->idle.lower_bound(size);
    if (fit != pool->idle.end()) {
      reuse = fit->second;
      pool->idle.erase(fit);
    }
  }
  if (reuse != nullptr) {
    Allocation& a = d.allocations.at(reinterpret_cast<std::uintptr_t>(reuse));
    a.state = kInUse;
    ++a.generation;
    pool->used += a.size;
    ++d.counters.pool_allocs;
    CountLive(a.size);
    UpdateReservedCounter();
    *out = reuse;
    return cudaSuccess;
  }
  if (d.counters.live_bytes + PoolReserved() + size > d.memory) ReleaseIdle(pool, 0);
  if (cudaError_t e = MapNew(out, size, pool); e != cudaSuccess) return e;
  pool->reserved += size;
  pool->used += size;
  ++d.counters.pool_allocs;
  ++d.counters.pool_new_blocks;
  CountLive(size);
  UpdateReservedCounter();
  return cudaSuccess;
}

void MaybeDeletePool(CUmemPoolHandle_st* pool) {
  if (!pool->destroyed) return;
  for (const auto& [base, a] : Dev().allocations)
    if (a.pool == pool && a.state != kIdle) return;
  ReleaseIdle(pool, 0);
  Dev().created_pools.erase(pool);
  delete pool;
}

// A pool block given back by its user: no longer theirs, but queued work
// may still reach it until the stream gets to the free.
void PoolGiveBack(Allocation& a, CUstream_st* stream) {
  Device& d = Dev();
  a.state = stream != nullptr ? kFreeing : kIdle;
  a.freeing_on = stream;
  a.pool->used -= a.size;
  --d.counters.live_allocations;
  d.counters.live_bytes -= a.size;
  ++d.counters.pool_frees;
}

// The block idles in its pool for reuse.
void PoolIdle(std::map<std::uintptr_t, Allocation>::iterator it) {
  Allocation& a = it->second;
  CUmemPoolHandle_st* pool = a.pool;
  a.state = kIdle;
  a.freeing_on = nullptr;
  pool->idle.emplace(a.size, reinterpret_cast<void*>(it->first));
  UpdateReservedCounter();
  MaybeDeletePool(pool);
}

// Gives idle blocks back to the device until the pool holds at most `keep`.
void ReleaseIdle(CUmemPoolHandle_st* pool, std::uint64_t keep) {
  Device& d = Dev();
  while (pool->reserved > keep && !pool->idle.empty()) {
    auto block = pool->idle.begin();
    auto it = d.allocations.find(reinterpret_cast<std::uintptr_t>(block->second));
    pool->reserved -= it->second.size;
    pool->idle.erase(block);
    Unmap(it);
  }
  UpdateReservedCounter();
}

bool IsPool(cudaMemPool_t pool) {
  Device& d = Dev();
  for (auto& p : d.default_pools)
    if (&p == pool) return true;
  return d.created_pools.count(pool) != 0 && !pool->destroyed;
}

// Documented: a pool holding more than its release threshold gives memory
// back to the OS at the next stream, event or device synchronisation.
void TrimPoolsAtSync() {
  Device& d = Dev();
  for (auto& p : d.default_pools) ReleaseIdle(&p, p.release_threshold);
  for (auto* p : std::vector<CUmemPoolHandle_st*>(d.created_pools.begin(), d.created_pools.end()))
    ReleaseIdle(p, p->release_threshold);
}

CUstream_st* Resolve(cudaStream_t s) {
  Device& d = Dev();
  if (s == nullptr || s == cudaStreamLegacy) return &d.legacy;
  if (s == cudaStreamPerThread) return &d.per_thread;
  for (CUstream_st* x : d.streams)
    if (x == s) return x;
  return nullptr;
}

bool StreamValid(cudaStream_t s) {
  return Resolve(s) != nullptr;
}

// Runs the work queued on one stream, in order.
void Drain(CUstream_st* s) {
  while (!s->queue.empty()) {
    std::function<void()> work = std::move(s->queue.front());
    s->queue.pop_front();
    ++Dev().counters.work_run;
    Fault& f = Dev().work_fault;
    if (f.Hit()) {
      vornemu_core_fault(f.status, f.sticky ? 1 : 0);
      continue;
    }
    if (Dev().sticky != cudaSuccess) continue;  // a broken context runs nothing more
    work();
  }
}

// Blocking streams (created without cudaStreamNonBlocking, and the
// per-thread stream) synchronise implicitly with the legacy NULL stream:
// work on it waits for theirs, theirs waits for work queued on it before.
void DrainBlocking() {
  Device& d = Dev();
  Drain(&d.per_thread);
  for (CUstream_st* s : d.streams)
    if ((s->flags & cudaStreamNonBlocking) == 0) Drain(s);
}

void Enqueue(CUstream_st* s, std::function<void()> work) {
  Device& d = Dev();
  if (s == &d.legacy)
    DrainBlocking();
  else if ((s->flags & cudaStreamNonBlocking) == 0)
    Drain(&d.legacy);
  s->queue.push_back(std::move(work));
  ++d.counters.work_queued;
}

void DrainAll() {
  Device& d = Dev();
  Drain(&d.legacy);
  DrainBlocking();
  for (CUstream_st* s : d.streams) Drain(s);
}

// What a synchronising call returns once the work it waited for has run:
// a sticky error for good, a non-sticky one once.
cudaError_t SyncResult() {
  Device& d = Dev();
  ++d.counters.syncs;
  TrimPoolsAtSync();
  if (d.sticky != cudaSuccess) return Fail(d.sticky);
  const cudaError_t e = d.pending;
  d.pending = cudaSuccess;
  return Fail(e);
}

// Host access to device memory from queued work; an illegal address (sticky)
// when the memory is not (or no longer) there.
class WorkAccess {
 public:
  WorkAccess(const void* p, std::size_t n) {
    if (!access_.Open(p, n)) vornemu_core_fault(cudaErrorIllegalAddress, 1);
  }
  bool ok() const { return access_.ok(); }

 private:
  vornemu::DeviceAccess access_;
};

cudaError_t CopyKind(void* dst, const void* src, cudaMemcpyKind* kind) {
  const bool dst_dev = Find(dst, 0) != nullptr, src_dev = Find(src, 0) != nullptr;
  if (*kind == cudaMemcpyDefault) {
    *kind = src_dev ? (dst_dev ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost)
                    : (dst_dev ? cudaMemcpyHostToDevice : cudaMemcpyHostToHost);
  }
  bool want_src_dev = false, want_dst_dev = false;
  switch (*kind) {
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
  return cudaSuccess;
}

// The copy itself, when its turn on the stream comes.
void RunCopy(void* dst, const void* src, std::size_t n, cudaMemcpyKind kind) {
  Device& d = Dev();
  vornemu::DeviceAccess da, sa;
  const bool dst_dev = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  const bool src_dev = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  if ((dst_dev && !da.Open(dst, n)) || (src_dev && !sa.Open(src, n))) {
    vornemu_core_fault(cudaErrorIllegalAddress, 1);
    return;
  }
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
}

// A copy queued on `stream`: host memory is read or written when it runs.
cudaError_t QueueCopy(void* dst, const void* src, std::size_t n, cudaMemcpyKind kind, CUstream_st* stream) {
  if (n == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return Fail(cudaErrorInvalidValue);
  if (cudaError_t e = CopyKind(dst, src, &kind); e != cudaSuccess) return e;
  // The runtime knows its allocations' sizes: a range past the end is refused now.
  const bool dst_dev = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  const bool src_dev = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  if ((dst_dev && Find(dst, n) == nullptr) || (src_dev && Find(src, n) == nullptr)) return Fail(cudaErrorInvalidValue);
  if (kind == cudaMemcpyHostToHost) {
    RunCopy(dst, src, n, kind);  // documented fully synchronous
    return cudaSuccess;
  }
  Enqueue(stream, [=] { RunCopy(dst, src, n, kind); });
  return cudaSuccess;
}

cudaError_t QueueSet(void* dst, int value, std::size_t n, CUstream_st* stream) {
  if (n == 0) return cudaSuccess;
  if (Find(dst, n) == nullptr) return Fail(cudaErrorInvalidValue);
  Enqueue(stream, [=] {
    WorkAccess a(dst, n);
    if (!a.ok()) return;
    std::memset(dst, value, n);
    ++Dev().counters.memsets;
    Dev().counters.memset_bytes += n;
  });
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
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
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
  DrainAll();
  return SyncResult();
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
  const std::uint64_t held = d.counters.live_bytes + PoolReserved();
  *total_bytes = d.memory;
  *free_bytes = held >= d.memory ? 0 : d.memory - held;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, size_t size) {
  EMU_ENTER("cudaMalloc");
  return Allocate(ptr, size);
}

// The header: no implicit synchronisation for pool memory, and only "may"
// for the rest; the emulation takes the memory away at once, so work still
// queued on it faults when it runs.
cudaError_t cudaFree(void* ptr) {
  EMU_ENTER_RELEASE("cudaFree");
  if (ptr == nullptr) return cudaSuccess;
  Device& d = Dev();
  auto it = d.allocations.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == d.allocations.end() || it->second.state != kInUse) return Fail(cudaErrorInvalidValue);
  if (it->second.pool != nullptr) {
    PoolGiveBack(it->second, nullptr);
    PoolIdle(it);
  } else {
    --d.counters.live_allocations;
    d.counters.live_bytes -= it->second.size;
    ++d.counters.frees;
    Unmap(it);
  }
  // The memory goes even from a broken context; the error is still reported.
  return d.sticky != cudaSuccess ? Fail(d.sticky) : cudaSuccess;
}

cudaError_t cudaMallocAsync(void** ptr, size_t size, cudaStream_t stream) {
  EMU_ENTER("cudaMallocAsync");
  if (!StreamValid(stream)) return Fail(cudaErrorInvalidResourceHandle);
  if (!Dev().pools_supported) return Fail(cudaErrorNotSupported);
  return PoolAllocate(ptr, size, &Dev().default_pools[Resolve(stream)->device], Resolve(stream));
}

cudaError_t cudaMallocFromPoolAsync(void** ptr, size_t size, cudaMemPool_t pool, cudaStream_t stream) {
  EMU_ENTER("cudaMallocFromPoolAsync");
  if (!IsPool(pool) || !Dev().pools_supported) return Fail(cudaErrorInvalidValue);
  if (!StreamValid(stream)) return Fail(cudaErrorInvalidResourceHandle);
  return PoolAllocate(ptr, size, pool, Resolve(stream));
}

// Stream-ordered: the block stays the caller's until the stream reaches the
// free, then idles in its pool.
cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream) {
  EMU_ENTER_RELEASE("cudaFreeAsync");
  CUstream_st* s = Resolve(stream);
  if (s == nullptr) return Fail(cudaErrorInvalidResourceHandle);
  if (ptr == nullptr) return cudaSuccess;
  Device& d = Dev();
  auto it = d.allocations.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == d.allocations.end() || it->second.state != kInUse) return Fail(cudaErrorInvalidValue);
  if (it->second.pool == nullptr) {
    // cudaMalloc memory: freed when the stream gets there.
    Enqueue(s, [ptr] {
      Device& dv = Dev();
      auto at = dv.allocations.find(reinterpret_cast<std::uintptr_t>(ptr));
      if (at == dv.allocations.end()) return;
      --dv.counters.live_allocations;
      dv.counters.live_bytes -= at->second.size;
      ++dv.counters.frees;
      Unmap(at);
    });
  } else {
    PoolGiveBack(it->second, s);
    const std::uint64_t generation = it->second.generation;
    Enqueue(s, [ptr, generation] {
      auto at = Dev().allocations.find(reinterpret_cast<std::uintptr_t>(ptr));
      // Not if the same stream has taken the block again meanwhile.
      if (at != Dev().allocations.end() && at->second.state == kFreeing && at->second.generation == generation)
        PoolIdle(at);
    });
  }
  return d.sticky != cudaSuccess ? Fail(d.sticky) : cudaSuccess;
}

cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t* pool, int device) {
  EMU_ENTER("cudaDeviceGetDefaultMemPool");
  if (pool == nullptr) return Fail(cudaErrorInvalidValue);
  if (device < 0 || device >= Dev().count) return Fail(cudaErrorInvalidDevice);
  if (!Dev().pools_supported) return Fail(cudaErrorNotSupported);
  *pool = &Dev().default_pools[device];
  return cudaSuccess;
}

cudaError_t cudaMemPoolCreate(cudaMemPool_t* pool, const struct cudaMemPoolProps* props) {
  EMU_ENTER("cudaMemPoolCreate");
  if (pool == nullptr || props == nullptr) return Fail(cudaErrorInvalidValue);
  if (props->allocType != cudaMemAllocationTypePinned || props->location.type != cudaMemLocationTypeDevice ||
      props->location.id < 0 || props->location.id >= Dev().count)
    return Fail(cudaErrorInvalidValue);
  if (!Dev().pools_supported) return Fail(cudaErrorNotSupported);
  auto* p = new CUmemPoolHandle_st;
  p->device = props->location.id;
  p->is_default = false;
  Dev().created_pools.insert(p);
  ++Dev().counters.pools_created;
  *pool = p;
  return cudaSuccess;
}

cudaError_t cudaMemPoolDestroy(cudaMemPool_t pool) {
  EMU_ENTER("cudaMemPoolDestroy");
  if (Dev().created_pools.count(pool) == 0 || pool->destroyed) return Fail(cudaErrorInvalidValue);
  pool->destroyed = true;
  ++Dev().counters.pools_destroyed;
  ReleaseIdle(pool, 0);
  MaybeDeletePool(pool);
  return cudaSuccess;
}

cudaError_t cudaMemPoolTrimTo(cudaMemPool_t pool, size_t min_bytes_to_keep) {
  EMU_ENTER("cudaMemPoolTrimTo");
  if (!IsPool(pool)) return Fail(cudaErrorInvalidValue);
  ReleaseIdle(pool, min_bytes_to_keep);
  return cudaSuccess;
}

cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t pool, enum cudaMemPoolAttr attr, void* value) {
  EMU_ENTER("cudaMemPoolSetAttribute");
  if (!IsPool(pool) || value == nullptr) return Fail(cudaErrorInvalidValue);
  if (attr == cudaMemPoolAttrReleaseThreshold) pool->release_threshold = *static_cast<unsigned long long*>(value);
  return cudaSuccess;
}

cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t pool, enum cudaMemPoolAttr attr, void* value) {
  EMU_ENTER("cudaMemPoolGetAttribute");
  if (!IsPool(pool) || value == nullptr) return Fail(cudaErrorInvalidValue);
  auto* out = static_cast<unsigned long long*>(value);
  switch (attr) {
    case cudaMemPoolAttrReleaseThreshold:
      *out = pool->release_threshold;
      break;
    case cudaMemPoolAttrReservedMemCurrent:
      *out = pool->reserved;
      break;
    case cudaMemPoolAttrUsedMemCurrent:
      *out = pool->used;
      break;
    default:
      *out = 0;
  }
  return cudaSuccess;
}

// Blocking: on the legacy stream (so after the work of blocking streams, not
// of non-blocking ones), and the host waits for it.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  EMU_ENTER("cudaMemcpy");
  CUstream_st* legacy = &Dev().legacy;
  if (cudaError_t e = QueueCopy(dst, src, count, kind, legacy); e != cudaSuccess) return e;
  Drain(legacy);
  return SyncResult();
}

// Fully asynchronous, the strictest reading of the header (copies with
// pageable host memory "might" be synchronous): host memory is read or
// written only when the stream reaches the copy.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind, cudaStream_t stream) {
  EMU_ENTER("cudaMemcpyAsync");
  CUstream_st* s = Resolve(stream);
  if (s == nullptr) return Fail(cudaErrorInvalidResourceHandle);
  return QueueCopy(dst, src, count, kind, s);
}

// Documented asynchronous with respect to the host (device memory).
cudaError_t cudaMemset(void* dst, int value, size_t count) {
  EMU_ENTER("cudaMemset");
  return QueueSet(dst, value, count, &Dev().legacy);
}

cudaError_t cudaMemsetAsync(void* dst, int value, size_t count, cudaStream_t stream) {
  EMU_ENTER("cudaMemsetAsync");
  CUstream_st* s = Resolve(stream);
  if (s == nullptr) return Fail(cudaErrorInvalidResourceHandle);
  return QueueSet(dst, value, count, s);
}

}  // extern "C"

namespace {

cudaError_t CreateStream(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr || (flags & ~1u) != 0) return Fail(cudaErrorInvalidValue);
  auto* s = new CUstream_st{flags, Dev().current, {}};
  Dev().streams.push_back(s);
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

// Documented: work still queued completes, then the stream's resources go.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  EMU_ENTER_RELEASE("cudaStreamDestroy");
  Device& d = Dev();
  auto it = std::find(d.streams.begin(), d.streams.end(), stream);
  if (it == d.streams.end()) return Fail(cudaErrorInvalidResourceHandle);
  Drain(stream);
  d.streams.erase(it);
  delete stream;
  ++d.counters.streams_destroyed;
  --d.counters.live_streams;
  return d.sticky != cudaSuccess ? Fail(d.sticky) : cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  EMU_ENTER("cudaStreamSynchronize");
  CUstream_st* s = Resolve(stream);
  if (s == nullptr) return Fail(cudaErrorInvalidResourceHandle);
  if (s == &Dev().legacy) DrainBlocking();
  Drain(s);
  return SyncResult();
}

// Work runs only when the host waits for it, so queued work reads as not
// done (the strict timing: a result read after a query alone is stale). A
// fault of work that has run is reported here, without waiting.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  EMU_ENTER("cudaStreamQuery");
  CUstream_st* s = Resolve(stream);
  if (s == nullptr) return Fail(cudaErrorInvalidResourceHandle);
  if (Dev().pending != cudaSuccess) return Fail(std::exchange(Dev().pending, cudaSuccess));
  return s->queue.empty() ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaGetLastError(void) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Enter("cudaGetLastError", false);
  if (Dev().sticky != cudaSuccess) return Dev().sticky;
  cudaError_t e = last_error;
  if (e == cudaSuccess) e = std::exchange(Dev().pending, cudaSuccess);
  last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Enter("cudaPeekAtLastError", false);
  if (Dev().sticky != cudaSuccess) return Dev().sticky;
  return last_error != cudaSuccess ? last_error : Dev().pending;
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

int vornemu_core_stream_device(cudaStream_t stream) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  CUstream_st* s = Resolve(stream);
  if (s == nullptr) return -1;
  return s == &Dev().legacy || s == &Dev().per_thread ? Dev().current : s->device;
}

int vornemu_core_current_device(void) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  return Dev().current;
}

int vornemu_core_device_count(void) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  return DriverServes() ? Dev().count : 0;
}

int vornemu_core_is_device_memory(const void* p, size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  return Find(p, bytes) != nullptr ? 1 : 0;
}

void vornemu_core_enqueue(cudaStream_t stream, vornemu_work_fn run, void* ctx, vornemu_work_fn drop) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  CUstream_st* s = Resolve(stream);
  auto work = std::shared_ptr<void>(ctx, drop);
  if (s == nullptr) {
    vornemu_core_fault(cudaErrorInvalidResourceHandle, 0);
    return;
  }
  Enqueue(s, [run, work] { run(work.get()); });
}

int vornemu_core_sync_stream(cudaStream_t stream) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  CUstream_st* s = Resolve(stream);
  if (s == nullptr) return cudaErrorInvalidResourceHandle;
  if (s == &Dev().legacy) DrainBlocking();
  Drain(s);
  return SyncResult();
}

void vornemu_core_fault(int error, int sticky) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Device& d = Dev();
  ++d.counters.work_faults;
  if (sticky != 0) {
    if (d.sticky == cudaSuccess) d.sticky = static_cast<cudaError_t>(error);
  } else if (d.pending == cudaSuccess) {
    d.pending = static_cast<cudaError_t>(error);
  }
}

int vornemu_core_sticky(void) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  return Dev().sticky;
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
  d.work_fault = Fault{};
  DrainAll();
  d.sticky = d.pending = cudaSuccess;
  last_error = cudaSuccess;
  const VornEmuCounters old = d.counters;
  d.counters = VornEmuCounters{};
  d.counters.live_allocations = old.live_allocations;
  d.counters.live_bytes = old.live_bytes;
  d.counters.peak_bytes = old.live_bytes;
  d.counters.live_streams = old.live_streams;
  d.counters.live_handles = old.live_handles;
  d.counters.live_samplers = old.live_samplers;
  d.counters.pool_idle_bytes = old.pool_idle_bytes;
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

void vornemu_synchronize(void) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  DrainAll();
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

void vornemu_fail_work_at(uint64_t k, int error, int sticky) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Dev().work_fault = Fault{k, error, sticky != 0};
}

void vornemu_set_device_memory(uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Dev().memory = bytes;
}

void vornemu_set_device_count(int count) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  Dev().count = count < 0 ? 0 : (count > kMaxDevices ? kMaxDevices : count);
  if (Dev().current >= Dev().count) Dev().current = 0;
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

// A test's view of device memory: after all queued work, as a debugger
// attached to a finished device would see it.
int vornemu_peek(void* dst, const void* device_src, size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(Dev().mu);
  if (dst == nullptr) return -1;
  DrainAll();
  vornemu::DeviceAccess a;
  if (!a.Open(device_src, bytes)) return -1;
  std::memcpy(dst, device_src, bytes);
  return 0;
}

}  // extern "C"
