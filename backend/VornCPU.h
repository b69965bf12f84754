#pragma once

#include <memory>

#include "backend/VornBackend.h"

namespace orbitra {

// The CPU simulator of libnvqir-Vorn. Over-aligned like its state vector.
template <class ScalarType>
class alignas(32) VornCPU : public VornBackend<ScalarType, Backend::CPU> {
 public:
  ~VornCPU() override = default;

  // The calling thread's own simulator, destroyed at thread exit.
  nvqir::CircuitSimulator* clone() override {
    thread_local static std::unique_ptr<nvqir::CircuitSimulator> simulator = std::make_unique<VornCPU<ScalarType>>();
    return simulator.get();
  }
};

}  // namespace orbitra
