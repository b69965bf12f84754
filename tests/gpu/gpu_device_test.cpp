// The GPU state vector as a CUDA user expects it to treat the device: its
// own device, pool and non-blocking stream, device faults reported by name
// where they surface, and what an idle state keeps.
#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "EmuSupport.h"
#include "gates/Gates.h"
#include "support/rng/Xoshiro256Rng.h"

namespace {

using namespace orbitra;
using namespace gpu_testing;

class GpuDevice : public EmuTest {};

void X(SV& sv, std::size_t q) {
  GateX<double, kGpu> x;
  AP p(sv, q, 0);
  x.Apply(p);
}

int CurrentDevice() {
  int d = -1;
  EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
  return d;
}

// The state stays on the device current when it was created, whatever the
// caller makes current later, and gives the caller's choice back.
TEST_F(GpuDevice, WorksOnItsOwnDeviceAndLeavesTheCurrentOneAlone) {
  vornemu_set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  SV sv;
  sv.Resize(2);
  EXPECT_EQ(sv.device_, 1);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  Xoshiro256Rng rng(5);
  X(sv, 0);  // the emulated library refuses a handle used on another device
  EXPECT_EQ(CurrentDevice(), 0);
  sv.Measure({0}, {0}, &rng);
  EXPECT_TRUE(sv.classical_bits_[0]);
  EXPECT_EQ(CurrentDevice(), 0);
  sv.Resize(3);
  sv.Resize(0);
  EXPECT_EQ(CurrentDevice(), 0);
  // Released, the next state belongs to the device current then.
  sv.ReleaseMemory();
  sv.Resize(1);
  EXPECT_EQ(sv.device_, 0);
}

// Scratch memory comes from a pool of the plug-in's own, with its own
// release threshold; the device's default pool, which the rest of the
// process shares, keeps its setting.
TEST_F(GpuDevice, ScratchComesFromItsOwnPool) {
  cudaMemPool_t shared;
  ASSERT_EQ(cudaDeviceGetDefaultMemPool(&shared, 0), cudaSuccess);
  unsigned long long before = 0, after = 0, own = 0;
  ASSERT_EQ(cudaMemPoolGetAttribute(shared, cudaMemPoolAttrReleaseThreshold, &before), cudaSuccess);
  const auto base = Counters();
  {
    SV sv;
    sv.Resize(3);
    ASSERT_NE(sv.mem_pool_, nullptr);
    EXPECT_NE(sv.mem_pool_, shared);
    ASSERT_EQ(cudaMemPoolGetAttribute(sv.mem_pool_, cudaMemPoolAttrReleaseThreshold, &own), cudaSuccess);
    EXPECT_EQ(own, gpu::kPoolKeepBytes);
    EXPECT_EQ(Counters().pools_created - base.pools_created, 1u);
  }
  ASSERT_EQ(cudaMemPoolGetAttribute(shared, cudaMemPoolAttrReleaseThreshold, &after), cudaSuccess);
  EXPECT_EQ(after, before);
  EXPECT_EQ(Counters().pools_destroyed - base.pools_destroyed, 1u);
}

// The stream is non-blocking: a blocking copy on the legacy stream does not
// wait for the state's work, so only the state's own synchronisation makes
// it visible.
TEST_F(GpuDevice, WorkIsOrderedOnANonBlockingStream) {
  SV sv;
  sv.Resize(1);
  sv.Synchronize();
  X(sv, 0);
  std::complex<double> host[2];
  ASSERT_EQ(cudaMemcpy(host, sv.d_state_, sizeof(host), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host[1], 0.0) << "the legacy stream waited for the state's stream";
  sv.Synchronize();
  ASSERT_EQ(cudaMemcpy(host, sv.d_state_, sizeof(host), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host[1], 1.0);
  EXPECT_EQ(vornemu_calls("cudaStreamCreate"), 0u);
  EXPECT_EQ(vornemu_calls("cudaStreamCreateWithFlags"), 1u);
}

// A fault of queued device work surfaces at the next check (a flush, a
// synchronisation, a result the host waits for), named; a non-sticky one
// once, a sticky one as the end of the process's CUDA context.
TEST_F(GpuDevice, DeviceFaultsAreReportedByNameWhereTheySurface) {
  struct Case {
    const char* what;
    cudaError_t error;
    bool sticky;
    std::function<void(SV&)> check;
    std::string expected;
  };
  Xoshiro256Rng rng(7);
  const std::string broken =
      "GPU StateVector => device work failed (CUDA error 700 (cudaErrorIllegalAddress): an "
      "illegal memory access was encountered, reported at impl/";
  const Case cases[] = {
      {"flush, non-sticky", cudaErrorLaunchOutOfResources, false,
       [](SV& sv) {
         vornemu_synchronize();  // the device got there in the background
         sv.CheckAsyncErrors();
       },
       "CUDA error at impl/state/CuStateVectorStorage.h:"},
      {"synchronisation, sticky", cudaErrorIllegalAddress, true, [](SV& sv) { sv.Synchronize(); }, broken},
      {"measurement, sticky", cudaErrorIllegalAddress, true, [&](SV& sv) { sv.Measure({0}, {0}, &rng); }, broken},
      {"measurement, non-sticky", cudaErrorLaunchOutOfResources, false, [&](SV& sv) { sv.Measure({0}, {0}, &rng); },
       "cuStateVec error at impl/state/CuStateVectorMeasurement.h:"},
  };
  for (const Case& c : cases) {
    vornemu_reset();
    SV sv;
    sv.Resize(2);
    sv.Synchronize();
    vornemu_fail_work_at(1, c.error, c.sticky ? 1 : 0);
    X(sv, 0);
    try {
      c.check(sv);
      ADD_FAILURE() << c.what << ": nothing raised";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.substr(0, c.expected.size()), c.expected) << c.what << ": " << what;
      EXPECT_NE(what.find(cudaGetErrorName(c.error)), std::string::npos) << c.what << ": " << what;
    }
    if (!c.sticky) {
      X(sv, 1);  // the device goes on working
      sv.Synchronize();
      EXPECT_NEAR(std::abs(Peek(sv)[0b10]), 1.0, 0) << c.what;
    } else {
      ExpectError([&] { sv.Synchronize(); }, broken, c.what);
    }
    vornemu_reset();  // a new process, for the emulated device
  }
}

// Only a shortage of memory is out-of-memory: other failures of an
// allocation keep their CUDA error.
TEST_F(GpuDevice, OnlyAMemoryShortageIsOutOfMemory) {
  struct Case {
    const char* what;
    const char* function;
    cudaError_t error;
    std::string expected;
  };
  const Case cases[] = {
      {"amplitudes, no memory", "cudaMalloc", cudaErrorMemoryAllocation, "GPU StateVector => Resize: 3 qubits need"},
      {"amplitudes, other", "cudaMalloc", cudaErrorInvalidValue, "CUDA error at impl/state/CuStateVectorStorage.h:"},
      {"workspace, no memory", "cudaMallocFromPoolAsync", cudaErrorMemoryAllocation,
       "GPU StateVector => out of device memory (cuStateVec code=11"},
      {"workspace, other", "cudaMallocFromPoolAsync", cudaErrorInvalidValue, "cuStateVec error at impl/"},
  };
  for (const Case& c : cases) {
    vornemu_reset();
    SV sv;
    sv.Resize(2);
    vornemu_set_workspace_sizes(4096, -1);
    vornemu_fail_call_at(c.function, 1, c.error);
    ExpectError(
        [&] {
          if (std::string(c.function) == "cudaMalloc")
            sv.Resize(3);
          else
            X(sv, 0);
        },
        c.expected, c.what);
    EXPECT_EQ(sv.num_qubits_, 2u) << c.what;
  }
}

// What an idle state keeps: the buffer whole up to 64 MiB, up to 256 MiB
// while that is at most an eighth of the device's free memory, else nothing.
TEST_F(GpuDevice, AnIdleStateKeepsABoundedBuffer) {
  struct Case {
    std::size_t qubits;
    std::uint64_t device_memory;
    bool kept;
  };
  const Case cases[] = {{10, 8ull << 30, true}, {23, 8ull << 30, true}, {23, 768ull << 20, false}};
  for (const Case& c : cases) {
    vornemu_reset();
    vornemu_set_device_memory(c.device_memory);
    const auto base = Counters();
    SV sv;
    sv.Resize(c.qubits);
    sv.Resize(0);
    EXPECT_EQ(Counters().live_allocations - base.live_allocations, c.kept ? 1u : 0u) << c.qubits;
    EXPECT_EQ(sv.BufferBytes(), c.kept ? std::size_t{16} << c.qubits : 0u) << c.qubits;
    sv.ReleaseMemory();
    EXPECT_EQ(Counters().live_allocations, base.live_allocations) << "released: nothing is kept";
  }
}

}  // namespace
