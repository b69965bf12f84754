#include "backend/VornGPU.h"

// libnvqir-VornGPU-fp32, chosen by option "fp32" of target vorn-gpu: the
// host resolves getCircuitSimulator_ with the library name's dash as an
// underscore; the remote-QPU server resolves the generic name.
extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator_VornGPU_fp32() {
  auto* simulator = orbitra::VornGPU<float>::ThreadInstance();
  simulator->DiscardRun();
  return simulator;
}

extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator() {
  return getCircuitSimulator_VornGPU_fp32();
}
