/*
 * Computes expectation values of Pauli words and applies controlled Pauli rotations on the device
 * state through cuStateVec. Both methods first make the state's device current with OnDevice and
 * refuse a state with no handle or amplitude buffer. They then check that every word pairs each
 * Pauli with one qubit and that every qubit is in range. Only after that do they pass raw pointers
 * into the callers' vectors straight to the library. Expectations are computed in batches and
 * checked for a finite sum before they are returned.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "impl/state/CuStateVector.h"
#include "impl/state/CuStateVectorCheck.h"
#include "impl/state/StateChecks.h"
#include "support/LogAndThrow.h"

namespace orbitra {

template <class T>
std::vector<double> GpuStateVector<T>::PauliExpectations(const std::vector<GpuPauliWord>& words) const {
  const auto device = OnDevice();
  if (!handle_ || !d_state_) LogAndThrow("", "PauliExpectations: no qubits allocated");
  std::vector<const custatevecPauli_t*> paulis;
  std::vector<const std::int32_t*> bits;
  std::vector<std::uint32_t> lengths;
  for (const GpuPauliWord& w : words) {
    if (w.paulis.size() != w.qubits.size()) LogAndThrow("", "PauliExpectations: a word needs one qubit per Pauli");
    for (std::int32_t q : w.qubits)
      RequireQubitInState("PauliExpectations", static_cast<std::size_t>(q < 0 ? num_qubits_ : q), num_qubits_);
    // The three arrays run in parallel: entry i describes word i. They hold pointers into the
    // caller's words, so they stay valid for this call only.
    paulis.push_back(w.paulis.data());
    bits.push_back(w.qubits.data());
    lengths.push_back(static_cast<std::uint32_t>(w.qubits.size()));
  }
  std::vector<double> values(words.size(), 0.0);
  // Each batch writes its slice of values at the same offset it reads from the pointer arrays.
  // With ten words and a batch of four, the calls cover words 0–3, 4–7 and 8–9.
  for (std::size_t first = 0; first < words.size(); first += kPauliBatch) {
    const std::size_t count = std::min(kPauliBatch, words.size() - first);
    VORN_CUSV_CHECK(custatevecComputeExpectationsOnPauliBasis(
        handle_, d_state_, data_type_, static_cast<std::uint32_t>(num_qubits_), values.data() + first,
        paulis.data() + first, static_cast<std::uint32_t>(count), bits.data() + first, lengths.data() + first));
  }
  // A state holding a NaN gives NaN expectations: refused as its sampling is.
  double sum = 0.0;
  // One NaN or infinity among the values makes the sum non-finite, so one check covers every word.
  for (double v : values) sum += v;
  RequireFiniteState("PauliExpectations", sum);
  return values;
}

template <class T>
void GpuStateVector<T>::ApplyPauliRotation(double theta, const GpuPauliWord& word,
                                           const std::vector<std::size_t>& controls) {
  const auto device = OnDevice();
  if (!handle_ || !d_state_) LogAndThrow("", "ApplyPauliRotation: no qubits allocated");
  if (word.qubits.empty() || word.paulis.size() != word.qubits.size())
    LogAndThrow("", "ApplyPauliRotation: needs at least one target, one Pauli each");
  // Targets and controls are pooled so that a single sort finds a qubit repeated within either
  // list or shared between them.
  std::vector<std::int32_t> used(word.qubits);
  for (std::size_t c : controls) {
    RequireQubitInState("ApplyPauliRotation", c, num_qubits_);
    used.push_back(static_cast<std::int32_t>(c));
  }
  for (std::int32_t q : word.qubits)
    RequireQubitInState("ApplyPauliRotation", static_cast<std::size_t>(q < 0 ? num_qubits_ : q), num_qubits_);
  std::sort(used.begin(), used.end());
  // For example, targets {2, 5} with control {5} sort to {2, 5, 5}, so qubit 5 is reported.
  if (std::adjacent_find(used.begin(), used.end()) != used.end())
    LogAndThrow("", "ApplyPauliRotation: qubit " + std::to_string(*std::adjacent_find(used.begin(), used.end())) +
                        " is named twice");
  // The library takes 32-bit control indices. No controls are passed as a null pointer, and the
  // null control-value array lets the library use its default of conditioning on each control
  // being 1.
  const std::vector<std::int32_t> ctrl(controls.begin(), controls.end());
  VORN_CUSV_CHECK(custatevecApplyPauliRotation(
      handle_, d_state_, data_type_, static_cast<std::uint32_t>(num_qubits_), theta, word.paulis.data(),
      word.qubits.data(), static_cast<std::uint32_t>(word.qubits.size()), ctrl.empty() ? nullptr : ctrl.data(), nullptr,
      static_cast<std::uint32_t>(ctrl.size())));
}

}  // namespace orbitra
