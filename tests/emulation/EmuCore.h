#pragma once

// What the emulated cuStateVec needs from the emulated CUDA runtime, which
// owns the device: the global lock, device-memory access, call accounting.
// Exported by the emulated libcudart.so.12 for libcustatevec.so.1 only.

#include <cuda_runtime_api.h>
#include <stddef.h>
#include <stdint.h>

#include <utility>

extern "C" {
void vornemu_core_lock(void);
void vornemu_core_unlock(void);
// Counts a call of `function`; returns the status an armed fault asks for,
// or 0 to go on.
int vornemu_core_enter(const char* function, int is_custatevec);
// Opens [p, p + bytes) for host access; 0 if it lies in one live device
// allocation, -1 otherwise (nothing opened).
int vornemu_core_access_begin(const void* p, size_t bytes);
void vornemu_core_access_end(const void* p);
int vornemu_core_stream_valid(cudaStream_t stream);
// The device a stream belongs to (the current one for the NULL stream), -1
// for no stream; and the calling thread's current device.
int vornemu_core_stream_device(cudaStream_t stream);
int vornemu_core_current_device(void);
// Whether [p, p + bytes) lies in one live device allocation.
int vornemu_core_is_device_memory(const void* p, size_t bytes);
// Queues run(ctx) on `stream`, after the work queued there before; drop(ctx)
// once it has run (or been discarded).
typedef void (*vornemu_work_fn)(void* ctx);
void vornemu_core_enqueue(cudaStream_t stream, vornemu_work_fn run, void* ctx, vornemu_work_fn drop);
// Waits for `stream` as cudaStreamSynchronize does; returns its cudaError_t.
int vornemu_core_sync_stream(cudaStream_t stream);
// A fault of queued device work: reported at the next synchronisation, and
// with sticky != 0 by every later call as well.
void vornemu_core_fault(int error, int sticky);
int vornemu_core_sticky(void);
int vornemu_core_device_count(void);
size_t vornemu_core_apply_workspace(uint32_t n_targets);
size_t vornemu_core_sampler_workspace(uint32_t n_index_bits);
// Bookkeeping of cuStateVec objects: kind 0 = handle, 1 = sampler;
// delta +1 created, -1 destroyed.
void vornemu_core_object(int kind, int delta);
}

namespace vornemu {

class Lock {
 public:
  Lock() { vornemu_core_lock(); }
  ~Lock() { vornemu_core_unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// Device memory is inaccessible to the host except while one of these is
// alive over it.
class DeviceAccess {
 public:
  DeviceAccess() = default;
  DeviceAccess(const void* p, size_t bytes) { Open(p, bytes); }
  ~DeviceAccess() { Close(); }
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;

  bool Open(const void* p, size_t bytes) {
    Close();
    if (vornemu_core_access_begin(p, bytes) != 0) return false;
    p_ = p;
    return true;
  }
  void Close() {
    if (p_ != nullptr) vornemu_core_access_end(p_);
    p_ = nullptr;
  }
  bool ok() const { return p_ != nullptr; }

 private:
  const void* p_ = nullptr;
};

// Queues a callable on a stream.
template <class F>
void Enqueue(cudaStream_t stream, F f) {
  vornemu_core_enqueue(
      stream, [](void* c) { (*static_cast<F*>(c))(); }, new F(std::move(f)),
      [](void* c) { delete static_cast<F*>(c); });
}

}  // namespace vornemu
