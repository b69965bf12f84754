#pragma once

#include "backend/Backend.h"
#include "impl/state/CpuStateVector.h"

namespace orbitra {

// The engine's state vector, selected by the build's engine.
template <class T, Backend B>
class StateVector;

template <class T>
class StateVector<T, Backend::CPU> : public CpuStateVector<T> {
 public:
  ~StateVector() override = default;
};

}  // namespace orbitra
