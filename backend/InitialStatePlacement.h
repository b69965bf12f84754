#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/FiniteCheck.h"
#include "support/MemoryBudget.h"

namespace orbitra {

// The state after qubits `ids` receive the amplitudes `data` (bit j of
// data's index goes to qubit ids[j]): out[i | spread(j)] = old[i] * data[j]
// over `total` qubits, where old covers the low `m` of them and every other
// qubit starts in |0>. The receiving qubits must be in |0> in `old`: that is
// what fresh or recycled qubits are; anything else would be overwritten, so
// it is refused.
template <class T>
void PlaceOnQubits(const std::complex<T>* old, std::size_t m, const std::complex<T>* data,
                   const std::vector<std::size_t>& ids, std::size_t total, std::complex<T>* out) {
  // Indices are words: a state past 63 qubits has none (its caller refuses
  // it for memory long before).
  if (total > 63) throw std::invalid_argument("Initial state on a state of " + std::to_string(total) + " qubits");
  std::size_t mask = 0;
  for (std::size_t q : ids) {
    if (q >= total || (mask >> q) & 1u)
      throw std::invalid_argument("Initial state on qubit " + std::to_string(q) + " of a state of " +
                                  std::to_string(total) + " qubits, or on a qubit named twice");
    mask |= std::size_t{1} << q;
  }
  const std::size_t k = ids.size();
  std::vector<std::size_t> spread(std::size_t{1} << k, 0);
  for (std::size_t j = 1; j < spread.size(); ++j)
    for (std::size_t b = 0; b < k; ++b)
      if ((j >> b) & 1u) spread[j] |= std::size_t{1} << ids[b];

  const std::size_t old_dim = std::size_t{1} << m;
  double displaced = 0.0;
  for (std::size_t i = 0; i < old_dim; ++i)
    if (i & mask) displaced += std::norm(old[i]);
  if (displaced > 1e-20)
    throw std::invalid_argument("Initial state on qubits that are not in |0>: they still carry part of the state");

  const std::size_t dim = std::size_t{1} << total;
  for (std::size_t i = 0; i < dim; ++i) out[i] = 0;
  for (std::size_t i = 0; i < old_dim; ++i) {
    if ((i & mask) || old[i] == std::complex<T>(0)) continue;
    for (std::size_t j = 0; j < spread.size(); ++j) out[i | spread[j]] = old[i] * data[j];
  }
}

// The engine's state grows by `added` qubits and qubits `ids` take `data`.
// A fresh state takes the amplitudes as they are; otherwise the product is
// formed in the host's order and handed to the engine.
template <class StateVector, class T>
void PlaceInitialState(StateVector& sv, std::size_t added, const std::complex<T>* data,
                       const std::vector<std::size_t>& ids) {
  const std::size_t m = sv.num_qubits_, total = m + added, k = ids.size();
  if (k < 64) RequireFiniteAmplitudes("Initial state", data, std::size_t{1} << k);
  bool fresh = m == 0 && total == k;
  for (std::size_t j = 0; fresh && j < k; ++j) fresh = ids[j] == j;
  if (fresh) {
    sv.ImportAmplitudes(k, data);
    return;
  }
  RequireStateMemory(total, AmplitudeBytes(total, sizeof(T)) + AmplitudeBytes(m, sizeof(T)));
  std::vector<std::complex<T>> old(std::size_t{1} << m, 1);
  if (m != 0) sv.ExportAmplitudes(old.data());
  std::vector<std::complex<T>> placed(std::size_t{1} << total);
  PlaceOnQubits(old.data(), m, data, ids, total, placed.data());
  sv.ImportAmplitudes(total, placed.data());
}

}  // namespace orbitra
