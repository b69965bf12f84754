#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "common/SampleResult.h"

namespace orbitra {

// Shot counts by bit string into the host's result, with the <Z...Z>
// estimate it reads for expectation values. Outcomes that give the same
// string (they differ outside the sampled qubits) are merged.
class SampleResultBuilder {
 public:
  // counts_only: the host lists the shots of this run itself (a kernel that
  // measures into registers), so only the counts are filled in; otherwise
  // every shot is listed too (the sequential data).
  explicit SampleResultBuilder(bool counts_only = false) : counts_only_(counts_only) {}

  void Add(const std::string& bits, std::size_t count) {
    std::size_t ones = 0;
    for (char c : bits) ones += c == '1';
    parity_sum_ += (ones & 1 ? -1.0 : 1.0) * static_cast<double>(count);
    counts_[bits] += count;
  }

  cudaq::ExecutionResult Finish(std::size_t shots) const {
    cudaq::ExecutionResult result;
    for (const auto& [bits, count] : counts_) {
      if (counts_only_)
        result.counts.emplace(bits, count);
      else
        result.appendResult(bits, count);
    }
    result.expectationValue = parity_sum_ / static_cast<double>(shots);
    return result;
  }

 private:
  bool counts_only_;
  double parity_sum_ = 0.0;
  std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace orbitra
