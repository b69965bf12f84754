#include "backend/VornGPU.h"

#include <dlfcn.h>

#include "backend/VornGPULibraries.h"

// The host resolves getCircuitSimulator_<library name without "libnvqir-">;
// the library's own name is kept too, and the remote-QPU server
// (cudaq-qpud) resolves the generic getCircuitSimulator. Each hands the
// calling thread its own simulator, holding no state (its device memory
// given back: a new target selection starts from nothing).
extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator_VornGPU() {
  // The host asks for the simulator when the target is selected: a missing
  // cuStateVec or cuBLAS is named there, before any kernel runs.
  orbitra::gpu::CuStateVec();
  auto* simulator = orbitra::VornGPU<double>::ThreadInstance();
  simulator->DiscardRun();
  return simulator;
}

// Both plug-ins export this name, and the host resolves entry points across
// every library it has loaded: with this one loaded first, target vorn would
// bind here and run on the device. The CPU plug-in answers when it is loaded.
extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator_Vorn() {
  if (void* cpu = dlopen("libnvqir-Vorn.so", RTLD_NOW | RTLD_NOLOAD)) {
    using Entry = nvqir::CircuitSimulator* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(cpu, "getCircuitSimulator_Vorn"));
    dlclose(cpu);  // only the reference RTLD_NOLOAD took: the host keeps it loaded
    if (entry != nullptr && entry != &getCircuitSimulator_Vorn) return entry();
  }
  return getCircuitSimulator_VornGPU();
}

extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator() {
  return getCircuitSimulator_VornGPU();
}
