#include "backend/VornCPU.h"

// Called on every selection of the target: the thread's own simulator,
// emptied of whatever an earlier run left in it.
extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator_Vorn() {
  auto* simulator = orbitra::VornCPU<double>::ThreadInstance();
  simulator->DiscardRun();
  return simulator;
}

// The remote-QPU server (cudaq-qpud) loads the library named by its target
// and resolves this generic name instead of the target-specific one.
extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator() {
  return getCircuitSimulator_Vorn();
}
