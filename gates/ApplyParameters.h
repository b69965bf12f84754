#pragma once

#include <cstddef>
#include <string>

#include "impl/state/StateVector.h"
#include "support/Backend.h"
#include "support/LogAndThrow.h"

namespace orbitra {

// The state and the two qubit positions handed to every gate operation:
// target_ is a single-qubit gate's target or a two-qubit gate's first qubit,
// control_ a two-qubit gate's second qubit.
template <class T, Backend B>
struct ApplyParameters {
  static const std::string log_header_;

  ApplyParameters(StateVector<T, B>& sv, std::size_t target, std::size_t control)
      : state_vector_(&sv), target_(target), control_(control) {
    if (target_ >= sv.num_qubits_)
      LogAndThrow(
          log_header_,
          "The number of target qubit is out of bounds (larger than the number of qubits in the state vector).");
    if (control_ >= sv.num_qubits_)
      LogAndThrow(
          log_header_,
          "The number of control qubit is out of bounds (larger than the number of qubits in the state vector).");
  }

  StateVector<T, B>* state_vector_;
  std::size_t target_;
  std::size_t control_;
};

template <class T, Backend B>
const std::string ApplyParameters<T, B>::log_header_ = "ApplyParameters => ";

}  // namespace orbitra
