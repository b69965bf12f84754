#pragma once

#include <memory>
#include <string>

#include "backend/VornBackend.h"

namespace orbitra {

// The GPU simulator of libnvqir-VornGPU: the shared backend over the
// cuStateVec engine.
template <class ScalarType>
class VornGPU : public VornBackend<ScalarType, Backend::GPU> {
 public:
  ~VornGPU() override = default;

  std::string name() const override { return "VornGPU"; }

  nvqir::CircuitSimulator* clone() override { return ThreadInstance(); }

  // The calling thread's own simulator, destroyed at thread exit. The host
  // never destroys the simulators it obtains, so one per thread is reused.
  static VornGPU* ThreadInstance() {
    thread_local static std::unique_ptr<VornGPU> simulator = std::make_unique<VornGPU>();
    return simulator.get();
  }
};

}  // namespace orbitra
