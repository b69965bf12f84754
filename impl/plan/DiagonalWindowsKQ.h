#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "impl/state/Blocks.h"

namespace orbitra::kernels {

// A diagonal over many qubits that is a product of factors on neighbouring
// qubits (a round of RZ, CZ and phases between two rounds of rotations), in
// one pass: a table over the low qubits [0, low) applied per block, times one
// scalar per run of 2^(low - 1) amplitudes, the product of tables over
// windows of the higher qubits. Windows overlap their neighbour by one qubit,
// so a factor on two neighbouring qubits always fits one.
struct DiagonalWindowsKQ {
  struct Window {
    std::size_t start = 0, width = 0;     // qubits [start, start + width)
    std::vector<std::complex<double>> t;  // entry per state of those qubits
  };
  std::size_t low = 0;  // qubits of the block table, at least 3
  Blocks table;         // 2^(low - 2) blocks
  std::vector<Window> high;

  // Eight qubits per window: the 20-layer random circuit on 20 qubits took
  // 92-97 ms against 100-108 ms with ten and 98-101 ms with six (one thread,
  // interleaved in one process).
  static constexpr std::size_t kWidth = 8;

  // The windows [start, end) for num_qubits >= 3 qubits, width >= 3.
  static std::vector<std::pair<std::size_t, std::size_t>> Windows(std::size_t num_qubits, std::size_t width = kWidth) {
    std::vector<std::pair<std::size_t, std::size_t>> w;
    std::size_t start = 0, end = std::min(width, num_qubits);
    w.emplace_back(start, end);
    while (end < num_qubits) {
      start = end - 1;
      end = std::min(num_qubits, start + width);
      w.emplace_back(start, end);
    }
    return w;
  }
};

}  // namespace orbitra::kernels
