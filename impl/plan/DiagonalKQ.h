#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "impl/state/Blocks.h"

namespace orbitra::kernels {

// A diagonal over m qubits (bit j of the local index is qubits[j]) as one
// four-lane factor per combination of its block-level qubits. A sweep reads
// every block once and multiplies it by its factor: many diagonal gates cost
// one pass.
struct DiagonalKQ {
  std::vector<std::size_t> pos;  // block bit positions of the block-level qubits
  Blocks table;                  // factor of each combination of those bits

  DiagonalKQ(const std::vector<std::size_t>& qubits, const std::vector<std::complex<double>>& diag) {
    std::vector<std::size_t> lane_bit(qubits.size(), 0), block_bit(qubits.size(), 0);
    std::vector<bool> in_lane(qubits.size(), false);
    for (std::size_t j = 0; j < qubits.size(); ++j)
      if (qubits[j] < 2) {
        in_lane[j] = true;
        lane_bit[j] = qubits[j];
      } else {
        block_bit[j] = pos.size();
        pos.push_back(qubits[j] - 2);
      }
    table.resize(std::size_t{1} << pos.size());
    for (std::size_t b = 0; b < table.size(); ++b)
      for (std::size_t l = 0; l < 4; ++l) {
        std::size_t local = 0;
        for (std::size_t j = 0; j < qubits.size(); ++j) {
          const std::size_t bit = in_lane[j] ? (l >> lane_bit[j]) & 1 : (b >> block_bit[j]) & 1;
          local |= bit << j;
        }
        table[b].re[l] = diag[local].real();
        table[b].im[l] = diag[local].imag();
      }
  }

  // Combination index of block k's bits at pos, restricted to bits in [from, to).
  std::size_t Combination(std::size_t k, std::size_t from, std::size_t to) const {
    std::size_t c = 0;
    for (std::size_t j = 0; j < pos.size(); ++j)
      if (pos[j] >= from && pos[j] < to) c |= ((k >> pos[j]) & 1) << j;
    return c;
  }
};

}  // namespace orbitra::kernels
