#include "backend/VornGPU.h"

// The host resolves getCircuitSimulator_<library name without "libnvqir-">;
// the library's own name is kept too, and the remote-QPU server
// (cudaq-qpud) resolves the generic getCircuitSimulator. Each hands the
// calling thread its own simulator, holding no state.
extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator_VornGPU() {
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
