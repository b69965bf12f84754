#pragma once

// Shots drawn from an engine's state into the host's result.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/SampleResult.h"
#include "support/rng/Xoshiro256Rng.h"

namespace orbitra {

// An engine that counts its shots itself, without a bit vector per shot.
template <class SV>
concept CountsShots = requires(SV& sv, const std::vector<std::size_t>& qubits, Xoshiro256Rng* rng) {
  sv.SampleCounts(qubits, std::size_t{1}, rng);
};

// From outcomes as integers (bit k = qubits[k]) with their counts.
template <class SV>
cudaq::ExecutionResult SampleCounted(SV& sv, const std::vector<std::size_t>& qubits, std::size_t shots,
                                     Xoshiro256Rng& rng, bool counts_only) {
  const auto counts = sv.SampleCounts(qubits, shots, &rng);
  SampleResultBuilder result(counts_only);
  std::string text(qubits.size(), '0');
  for (const auto& [bits, count] : counts) {
    for (std::size_t j = 0; j < qubits.size(); ++j) text[j] = (bits >> j) & 1u ? '1' : '0';
    result.Add(text, count);
  }
  return result.Finish(shots);
}

// From one bit vector per shot.
template <class SV>
cudaq::ExecutionResult SampleShotByShot(SV& sv, const std::vector<std::size_t>& qubits, std::size_t shots,
                                        Xoshiro256Rng& rng) {
  sv.Sample(qubits, &rng, shots);
  std::unordered_map<std::vector<bool>, std::size_t> counts;
  for (const auto& bits : sv.samples_) ++counts[bits];
  SampleResultBuilder result;
  for (const auto& [bits, count] : counts) {
    std::string text(bits.size(), '0');
    for (std::size_t k = 0; k < bits.size(); ++k) text[k] = bits[k] ? '1' : '0';
    result.Add(text, count);
  }
  return result.Finish(shots);
}

// From basis indices with their counts: one bit string per distinct index
// rather than one bit vector per shot, merged by string (indices that
// differ only outside the sampled qubits give the same string).
inline cudaq::ExecutionResult IndexedShots(const std::vector<std::pair<std::size_t, std::size_t>>& drawn,
                                           const std::vector<std::size_t>& qubits, std::size_t shots) {
  SampleResultBuilder result;
  std::string text(qubits.size(), '0');
  for (const auto& [index, count] : drawn) {
    for (std::size_t k = 0; k < qubits.size(); ++k) text[k] = (index >> qubits[k]) & 1u ? '1' : '0';
    result.Add(text, count);
  }
  return result.Finish(shots);
}

// One shot by measuring each qubit in turn, where the run is one
// trajectory; nothing for qubits out of range (the sampling path refuses
// them).
template <class SV>
std::optional<cudaq::ExecutionResult> MeasureOneShot(SV& sv, const std::vector<std::size_t>& qubits,
                                                     Xoshiro256Rng& rng) {
  for (std::size_t q : qubits)
    if (q >= sv.num_qubits_) return std::nullopt;
  std::string text(qubits.size(), '0');
  for (std::size_t k = 0; k < qubits.size(); ++k) {
    sv.Measure({static_cast<long>(qubits[k])}, {0}, &rng);
    if (sv.classical_bits_[0]) text[k] = '1';
  }
  SampleResultBuilder result;
  result.Add(text, 1);
  return result.Finish(1);
}

}  // namespace orbitra
