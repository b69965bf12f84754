// The GPU plug-in as the host sees it, on the device emulation: loaded with
// dlopen (its libcudart.so.12 and libcustatevec.so.1 are the emulation's,
// already loaded by this test), driven through the host's simulator
// interface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "VornEmu.h"
#include "common/ExecutionContext.h"
#include "nvqir/CircuitSimulator.h"

namespace {

using Entry = nvqir::CircuitSimulator* (*)();

void* Handle() {
  static void* handle = dlopen(VORN_GPU_PLUGIN_PATH, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) throw std::runtime_error(dlerror());
  return handle;
}

Entry LoadEntry(const char* name) {
  auto entry = reinterpret_cast<Entry>(dlsym(Handle(), name));
  if (!entry) throw std::runtime_error(std::string(name) + " not exported");
  return entry;
}

VornEmuCounters Counters() {
  VornEmuCounters c{};
  vornemu_counters(&c);
  return c;
}

}  // namespace

TEST(HostGpuPlugin, ExportsTheEntryPointsOnly) {
  EXPECT_NE(dlsym(Handle(), "getCircuitSimulator_VornGPU"), nullptr);
  EXPECT_NE(dlsym(Handle(), "getCircuitSimulator_Vorn"), nullptr);
  EXPECT_NE(dlsym(Handle(), "getCircuitSimulator"), nullptr);
  EXPECT_EQ(dlsym(Handle(), "_ZN7orbitra6Logger11GetInstanceEv"), nullptr);
  EXPECT_EQ(dlsym(Handle(), "_ZZN6spdlog7details8registry8instanceEvE10s_instance"), nullptr);
}

// The host never destroys what the entry point gives: each thread gets its
// own simulator, and a later call finds it emptied of the device state.
TEST(HostGpuPlugin, EntryHandsEachThreadItsOwnEmptiedSimulator) {
  vornemu_reset();
  nvqir::CircuitSimulator* sim = LoadEntry("getCircuitSimulator_VornGPU")();
  EXPECT_EQ(sim->name(), "VornGPU");
  EXPECT_FALSE(sim->isSinglePrecision());
  EXPECT_EQ(LoadEntry("getCircuitSimulator_Vorn")(), sim);
  EXPECT_EQ(LoadEntry("getCircuitSimulator")(), sim);
  EXPECT_EQ(sim->clone(), sim);
  const auto base = Counters();
  sim->allocateQubits(3);
  EXPECT_EQ(Counters().live_handles, base.live_handles + 1);
  EXPECT_EQ(LoadEntry("getCircuitSimulator_VornGPU")(), sim);
  EXPECT_EQ(Counters().live_allocations, base.live_allocations);
  EXPECT_EQ(Counters().live_handles, base.live_handles);
  nvqir::CircuitSimulator* there = nullptr;
  std::thread([&] { there = LoadEntry("getCircuitSimulator_VornGPU")(); }).join();
  EXPECT_NE(there, nullptr);
  EXPECT_NE(there, sim);
}

// A qubit allocated after a flush keeps the live state, on the device.
TEST(HostGpuPlugin, AllocatingAfterAFlushKeepsTheLiveState) {
  nvqir::CircuitSimulator* sim = LoadEntry("getCircuitSimulator_VornGPU")();
  auto q0 = sim->allocateQubit();
  sim->x(q0);
  ASSERT_TRUE(sim->mz(q0));
  const auto before = Counters();
  auto q1 = sim->allocateQubit();
  EXPECT_EQ(Counters().h2d_copies + Counters().d2h_copies, before.h2d_copies + before.d2h_copies);
  EXPECT_TRUE(sim->mz(q0));
  EXPECT_FALSE(sim->mz(q1));
  sim->deallocate(q0);
  sim->deallocate(q1);
}
