#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/VornBackend.h"

namespace orbitra {

// The CPU simulator of libnvqir-Vorn. Over-aligned like its state vector.
template <class ScalarType>
class alignas(32) VornCPU : public VornBackend<ScalarType, Backend::CPU> {
 public:
  ~VornCPU() override = default;

  // The calling thread's own simulator, made on first use and destroyed at
  // thread exit. The host never destroys the simulators it obtains, so one
  // per thread is all it ever holds.
  static VornCPU* ThreadInstance() {
    thread_local static std::unique_ptr<VornCPU> simulator = std::make_unique<VornCPU>();
    return simulator.get();
  }

  nvqir::CircuitSimulator* clone() override { return ThreadInstance(); }

  // Counts straight from the drawn basis indices: one bit string per distinct
  // index rather than one bit vector per shot, then merged by string (indices
  // that differ only outside the sampled qubits give the same string).
  cudaq::ExecutionResult sample(const std::vector<std::size_t>& qubits, const int shots) override {
    auto& sv = this->state_vector_;
    if (shots < 1) return cudaq::ExecutionResult(ParityExpectation(sv, qubits));
    for (std::size_t q : qubits)
      if (q >= sv.num_qubits_) {
        // The base path's behaviour: one shot drawn, then refused.
        sv.Sample(qubits, &this->rng_, static_cast<std::size_t>(shots));
        throw std::out_of_range("Index out of range.");
      }
    const auto drawn = sv.SampleIndices(&this->rng_, static_cast<std::size_t>(shots));
    std::unordered_map<std::string, std::size_t> counts;
    counts.reserve(drawn.size());
    double parity_sum = 0.0;
    std::string text(qubits.size(), '0');
    for (const auto& [index, count] : drawn) {
      std::size_t ones = 0;
      for (std::size_t k = 0; k < qubits.size(); ++k) {
        const bool bit = ((index >> qubits[k]) & 1u) != 0;
        text[k] = bit ? '1' : '0';
        ones += bit;
      }
      parity_sum += (ones & 1 ? -1.0 : 1.0) * static_cast<double>(count);
      counts[text] += count;
    }
    cudaq::ExecutionResult result;
    for (const auto& [bits, count] : counts) result.appendResult(bits, count);
    result.expectationValue = parity_sum / static_cast<double>(shots);
    return result;
  }
};

}  // namespace orbitra
