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

// A run under `ctx` as the host of each release starts and ends it: up to
// 0.13 the simulator holds the context; from 0.14 the host configures the
// simulator, makes the context its thread's, and finalizes and ends the run.
inline void BeginRun(nvqir::CircuitSimulator& sim, cudaq::ExecutionContext& ctx) {
#if VORN_CUDAQ_MINOR == 13
  sim.setExecutionContext(&ctx);
#else
  sim.configureExecutionContext(ctx);
  cudaq::detail::setExecutionContext(&ctx);
#endif
}
inline void EndRun(nvqir::CircuitSimulator& sim, [[maybe_unused]] cudaq::ExecutionContext& ctx) {
#if VORN_CUDAQ_MINOR == 13
  sim.resetExecutionContext();
#else
  sim.finalizeExecutionContext(ctx);
  sim.endExecution();
  cudaq::detail::resetExecutionContext();
#endif
}
// A run whose kernel threw and whose finalization threw too: from 0.14 the
// host still lets go of the context; up to 0.13 nobody does.
inline void AbandonRun() {
#if VORN_CUDAQ_MINOR != 13
  cudaq::detail::resetExecutionContext();
#endif
}
inline cudaq::ExecutionContext* CurrentContext([[maybe_unused]] nvqir::CircuitSimulator& sim) {
#if VORN_CUDAQ_MINOR == 13
  return sim.getExecutionContext();
#else
  return cudaq::getExecutionContext();
#endif
}

// Runs `body` under a sampling context with `shots` shots.
template <class Body>
cudaq::sample_result Sample(nvqir::CircuitSimulator& sim, std::size_t shots, Body body) {
  cudaq::ExecutionContext ctx("sample", shots);
  BeginRun(sim, ctx);
  body();
  EndRun(sim, ctx);
  return ctx.result;
}

}  // namespace host_testing
