#include "backend/VornCPU.h"

// libnvqir-Vorn-fp32, chosen by option "fp32" of target vorn: the host
// resolves getCircuitSimulator_ with the library name's dash as an
// underscore; the remote-QPU server resolves the generic name.
extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator_Vorn_fp32() {
  auto* simulator = orbitra::VornCPU<float>::ThreadInstance();
  simulator->DiscardRun();
  return simulator;
}

extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator() {
  return getCircuitSimulator_Vorn_fp32();
}
