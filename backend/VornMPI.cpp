#include "backend/VornMPI.h"

// libnvqir-VornMPI, chosen by option "mgpu" of target vorn: one state over
// the MPI ranks. Called on every selection of the target: the thread's own
// simulator, emptied of whatever an earlier run left in it.
extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator_VornMPI() {
  auto* simulator = orbitra::VornMPI::ThreadInstance();
  simulator->DiscardRun();
  return simulator;
}

extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator() {
  return getCircuitSimulator_VornMPI();
}
