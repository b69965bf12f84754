#include "backend/VornGPU.h"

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

extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator_Vorn() {
  return getCircuitSimulator_VornGPU();
}

extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator() {
  return getCircuitSimulator_VornGPU();
}
