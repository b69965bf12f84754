#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "cudaq/operators.h"
#include "impl/state/StateChecks.h"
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

// A term's Pauli word as masks: X or Y on x, Z or Y on z (bit q for qubit
// q), each qubit checked against the state's.
template <class Term>
std::pair<std::uint64_t, std::uint64_t> TermMasks(const Term& term, std::size_t num_qubits) {
  std::uint64_t x = 0, z = 0;
  for (const auto& factor : term) {
    const cudaq::pauli p = factor.as_pauli();
    if (p == cudaq::pauli::I) continue;
    RequireQubitInState("PauliExpectation", factor.target(), num_qubits);
    const std::uint64_t bit = std::uint64_t{1} << factor.target();
    if (p != cudaq::pauli::Z) x |= bit;
    if (p != cudaq::pauli::X) z |= bit;
  }
  return {x, z};
}

}  // namespace orbitra
