#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/Exceptions.h"

namespace orbitra {

// Number of targets m of a matrix with entries = 4^m, or 0.
inline std::size_t MatrixArity(std::size_t entries) {
  std::size_t m = 0;
  for (std::size_t e = 1; e < entries && m < 31; e *= 4) ++m;
  return m != 0 && (std::size_t{1} << (2 * m)) == entries ? m : 0;
}

// Rejects, before the state is touched, gate tasks the kernels cannot apply
// safely: a matrix that is not 4^m entries for m up to max_arity, targets
// that are not whole m-tuples, a qubit outside the state, or a qubit named
// twice in one application.
inline void CheckTask(std::size_t matrix_size, const std::vector<std::size_t>& controls,
                      const std::vector<std::size_t>& targets, std::size_t num_qubits, std::size_t max_arity = 2) {
  auto fail = [](const std::string& why) { throw exceptions::Simulator("applyGate", why); };
  const std::size_t stride = MatrixArity(matrix_size);
  if (stride == 0 || stride > max_arity) {
    if (max_arity == 2) fail("Gate matrix must have 4 or 16 entries, got " + std::to_string(matrix_size));
    fail("Gate matrix must have 4^m entries for m = 1 to " + std::to_string(max_arity) + " targets, got " +
         std::to_string(matrix_size));
  }
  if (stride == 2 && targets.size() % 2 != 0)
    fail("A two-qubit gate needs an even number of targets, got " + std::to_string(targets.size()));
  if (targets.size() % stride != 0)
    fail("A " + std::to_string(stride) + "-qubit gate needs a multiple of " + std::to_string(stride) +
         " targets, got " + std::to_string(targets.size()));
  for (std::size_t q : controls)
    if (q >= num_qubits) fail("Control qubit " + std::to_string(q) + " is not in the state");
  for (std::size_t q : targets)
    if (q >= num_qubits) fail("Target qubit " + std::to_string(q) + " is not in the state");
  for (std::size_t i = 0; i < targets.size(); i += stride) {
    std::vector<std::size_t> used(controls);
    used.insert(used.end(), targets.begin() + static_cast<long>(i), targets.begin() + static_cast<long>(i + stride));
    for (std::size_t a = 0; a < used.size(); ++a)
      for (std::size_t b = a + 1; b < used.size(); ++b)
        if (used[a] == used[b]) fail("Qubit " + std::to_string(used[a]) + " is named twice in one gate");
  }
}

}  // namespace orbitra
