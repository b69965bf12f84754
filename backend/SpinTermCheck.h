#pragma once

#include <cstddef>
#include <string>

#include "cudaq/operators.h"
#include "support/LogAndThrow.h"

namespace orbitra {

// A Pauli on a qubit the kernel never allocated is refused, whatever the
// Pauli: such a term is nearly always an index mistake, and reading that
// qubit as an implicit |0> would answer +1 for Z but need gates on a qubit
// that does not exist for X and Y. Checked before the host queues any
// basis change, so both plug-ins give the same answer for every term.
inline void RequireTermInState(const cudaq::spin_op& op, std::size_t num_qubits) {
  for (const auto& term : op)
    for (const auto& factor : term) {
      const cudaq::pauli p = factor.as_pauli();
      if (p == cudaq::pauli::I || factor.target() < num_qubits) continue;
      const char* name = p == cudaq::pauli::X ? "X" : p == cudaq::pauli::Y ? "Y" : "Z";
      LogAndThrow("", std::string("observe: the operator's ") + name + " acts on qubit " +
                          std::to_string(factor.target()) + ", which is not in the state of " +
                          std::to_string(num_qubits) + " qubits");
    }
}

}  // namespace orbitra
