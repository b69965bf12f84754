#pragma once

#include <memory>

#include "backend/VornBackend.h"

namespace orbitra {

// The CPU simulator of libnvqir-Vorn. Over-aligned like its state vector.
template <class ScalarType>
class alignas(32) VornCPU : public VornBackend<ScalarType, Backend::CPU> {
 public:
  ~VornCPU() override = default;

  // The calling thread's own simulator, made on first use and destroyed at
  // thread exit. The host never destroys the simulators it obtains, so one
  // per thread is all it ever holds.
  static VornCPU* ThreadInstance() {
    thread_local static std::unique_ptr<VornCPU> simulator = std::make_unique<VornCPU>();
    return simulator.get();
  }

  nvqir::CircuitSimulator* clone() override { return ThreadInstance(); }
};

}  // namespace orbitra
