#pragma once

#include <cmath>
#include <cstddef>
#include <string>

#include "support/LogAndThrow.h"

namespace orbitra {

// Probabilities of a state that holds a NaN or an infinity mean nothing, and
// a sampler would still answer with some basis state: measuring, sampling or
// reading an expectation of such a state is refused instead. `sum` is any
// sum over all probabilities that the operation computes anyway: it is not
// finite exactly when some probability is not.
inline void RequireFiniteState(const std::string& operation, double sum) {
  if (std::isfinite(sum)) return;
  LogAndThrow("", operation + ": the state holds amplitudes that are not finite numbers (NaN or infinity)");
}

// The qubits an operation names must be in the state: a position past the
// word size must never reach a shift.
inline void RequireQubitInState(const std::string& operation, std::size_t q, std::size_t num_qubits) {
  if (q < num_qubits) return;
  LogAndThrow("", operation + ": qubit " + std::to_string(q) + " is not in the state of " + std::to_string(num_qubits) +
                      " qubits");
}

}  // namespace orbitra
