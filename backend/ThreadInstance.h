#pragma once

#include <memory>

namespace orbitra {

// The calling thread's own simulator, made on first use and destroyed at
// thread exit. The host never destroys the simulators it obtains (clone()
// and the entry points hand out this one), so one per thread is all it
// ever holds.
template <class Simulator>
Simulator* ThreadInstance() {
  thread_local static std::unique_ptr<Simulator> simulator = std::make_unique<Simulator>();
  return simulator.get();
}

}  // namespace orbitra
