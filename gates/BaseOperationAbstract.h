#pragma once

#include <cstddef>
#include <vector>

#include "gates/ApplyParameters.h"
#include "support/Backend.h"

namespace orbitra {

// The interface every gate offers. The backend holds gates through it and
// calls only Apply and Control.
template <class T, Backend B>
class BaseOperationAbstract {
 public:
  virtual void Apply(ApplyParameters<T, B>& p) = 0;
  // qubits: controls first, then the gate's own qubit(s).
  virtual void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) = 0;
  virtual void Parallel(ApplyParameters<T, B>& p, const std::vector<std::size_t>& targets) = 0;
  virtual void Inverse(ApplyParameters<T, B>& p) = 0;
  virtual void Power(ApplyParameters<T, B>&, double) {}
  virtual void SetParams(std::vector<double>) {}
  virtual ~BaseOperationAbstract() = default;

 protected:
  BaseOperationAbstract() = default;
  BaseOperationAbstract(const BaseOperationAbstract&) = delete;
  BaseOperationAbstract& operator=(const BaseOperationAbstract&) = delete;
};

}  // namespace orbitra
