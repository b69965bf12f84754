#pragma once

// Drives the CPU plug-in as the runtime does: loaded with dlopen, reached
// only through the host's simulator interface.

#include <dlfcn.h>

#include <cstddef>
#include <stdexcept>

#include "common/ExecutionContext.h"
#include "nvqir/CircuitSimulator.h"

namespace host_testing {

using Entry = nvqir::CircuitSimulator* (*)();

inline Entry LoadEntry() {
  static void* handle = dlopen(VORN_PLUGIN_PATH, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) throw std::runtime_error(dlerror());
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "getCircuitSimulator_Vorn"));
  if (!entry) throw std::runtime_error("getCircuitSimulator_Vorn not exported");
  return entry;
}

// Runs `body` under a sampling context with `shots` shots.
template <class Body>
cudaq::sample_result Sample(nvqir::CircuitSimulator& sim, std::size_t shots, Body body) {
  cudaq::ExecutionContext ctx("sample", shots);
  sim.setExecutionContext(&ctx);
  body();
  sim.resetExecutionContext();
  return ctx.result;
}

}  // namespace host_testing
