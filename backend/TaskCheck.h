#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/Exceptions.h"

namespace orbitra {

// Rejects, before the state is touched, gate tasks the kernels cannot apply
// safely: a matrix that is neither 2x2 nor 4x4, a two-qubit matrix over an
// odd number of targets, a qubit outside the state, or a qubit named twice
// in one application.
inline void CheckTask(std::size_t matrix_size, const std::vector<std::size_t>& controls,
                      const std::vector<std::size_t>& targets, std::size_t num_qubits) {
  auto fail = [](const std::string& why) { throw exceptions::Simulator("applyGate", why); };
  if (matrix_size != 4 && matrix_size != 16)
    fail("Gate matrix must have 4 or 16 entries, got " + std::to_string(matrix_size));
  const std::size_t stride = matrix_size == 4 ? 1 : 2;
  if (targets.size() % stride != 0)
    fail("A two-qubit gate needs an even number of targets, got " + std::to_string(targets.size()));
  for (std::size_t q : controls)
    if (q >= num_qubits) fail("Control qubit " + std::to_string(q) + " is not in the state");
  for (std::size_t q : targets)
    if (q >= num_qubits) fail("Target qubit " + std::to_string(q) + " is not in the state");
  for (std::size_t i = 0; i < targets.size(); i += stride) {
    std::vector<std::size_t> used(controls);
    used.insert(used.end(), targets.begin() + i, targets.begin() + i + stride);
    for (std::size_t a = 0; a < used.size(); ++a)
      for (std::size_t b = a + 1; b < used.size(); ++b)
        if (used[a] == used[b]) fail("Qubit " + std::to_string(used[a]) + " is named twice in one gate");
  }
}

}  // namespace orbitra
