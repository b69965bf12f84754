#include "backend/VornCPU.h"

extern "C" __attribute__((visibility("default"))) nvqir::CircuitSimulator* getCircuitSimulator_Vorn() {
  return new orbitra::VornCPU<double>();
}
