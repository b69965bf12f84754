#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

#include "backend/FactoryGates.h"
#include "backend/ParamsToArgs.h"
#include "gates/GateFactory.h"
#include "gates/Gates.h"

namespace orbitra {

template <class ScalarType, Backend B>
struct ResolvedGate {
  std::shared_ptr<BaseOperationAbstract<ScalarType, B>> gate;
  std::size_t stride;  // targets per application
  bool reversed;       // a host matrix over a pair: first target is the low bit
};

// One gate per task, applied to each of its targets: the factory's cached
// gate for the names it serves, otherwise one built from the task's matrix.
template <class ScalarType, Backend B, class Task>
ResolvedGate<ScalarType, B> ResolveTaskGate(GateFactory<ScalarType, B>& factory, const Task& task) {
  const std::size_t stride = task.matrix.size() == 4 ? 1 : 2;
  const auto found = factory_gate_map_.find(task.operationName);
  if (found != factory_gate_map_.end())
    return {factory.CreateGate(found->second, paramsToArgs(task.parameters)), stride, false};
  if (stride == 1)
    return {
        std::make_shared<Gate1Q<ScalarType, B>>(std::span<const std::complex<ScalarType>, 4>(task.matrix.data(), 4)),
        stride, false};
  return {
      std::make_shared<Gate2Q<ScalarType, B>>(std::span<const std::complex<ScalarType>, 16>(task.matrix.data(), 16)),
      stride, true};
}

}  // namespace orbitra
