#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "impl/state/Blocks.h"

namespace orbitra::kernels {

// A dense matrix over m qubits laid out for the block kernels, built once.
// Qubits 0 and 1 live inside a block: when either is a target the matrix is
// widened to both (identity on the missing one) and every destination block
// takes four lane permutations of every source block. Block-level targets
// pair whole blocks with broadcast entries.
struct DenseKQ {
  bool lanes = false;                      // qubits 0 and 1 are in the local index
  std::size_t h = 0;                       // block-level targets
  std::vector<std::size_t> pos;            // their block bit positions, ascending
  std::vector<std::size_t> offsets;        // block offset of local block index c
  Blocks coef;                             // lanes: [(r * B + c) * 4 + p], lane l of M[4r + l][4c + (l ^ p)]
  std::vector<double> broadcast;           // no lanes: re, im of M[r][c] at 2 (r * B + c)
  std::vector<std::size_t> qubits;         // as given
  std::vector<std::complex<double>> rows;  // as given, for the scalar form
  std::size_t control_mask = 0;            // scalar form only: apply where these bits are 1
  bool real = false;                       // every entry real: half the arithmetic

  // Widest forms with compiled group kernels; wider matrices run scalar.
  static constexpr std::size_t kMaxBlockTargets = 5;
  static constexpr std::size_t kMaxLaneBlockTargets = 3;
  bool Compiled() const { return h <= (lanes ? kMaxLaneBlockTargets : kMaxBlockTargets); }

  // rows: 2^m x 2^m in row order, bit j of the local index is qubits[j].
  DenseKQ(const std::vector<std::size_t>& qs, std::vector<std::complex<double>> rs) : qubits(qs), rows(std::move(rs)) {
    const std::size_t m = qubits.size();
    real = std::all_of(rows.begin(), rows.end(), [](const std::complex<double>& e) { return e.imag() == 0.0; });
    std::vector<std::size_t> blockq;
    for (std::size_t q : qubits)
      if (q < 2)
        lanes = true;
      else
        blockq.push_back(q);
    std::sort(blockq.begin(), blockq.end());
    h = blockq.size();
    for (std::size_t q : blockq) pos.push_back(q - 2);
    // New local order: (lane bits 0,1 when lanes) then block qubits ascending.
    std::vector<std::size_t> order;
    if (lanes) order = {0, 1};
    order.insert(order.end(), blockq.begin(), blockq.end());
    // where[k] = bit of the original local index for new bit k, or -1 (padding)
    std::vector<long> where(order.size(), -1);
    for (std::size_t k = 0; k < order.size(); ++k)
      for (std::size_t j = 0; j < m; ++j)
        if (qubits[j] == order[k]) where[k] = static_cast<long>(j);
    const std::size_t dim = std::size_t{1} << m;
    auto entry = [&](std::size_t r, std::size_t c) -> std::complex<double> {
      std::size_t orr = 0, oc = 0;
      for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t br = (r >> k) & 1, bc = (c >> k) & 1;
        if (where[k] < 0) {
          if (br != bc) return 0.0;
        } else {
          orr |= br << where[k];
          oc |= bc << where[k];
        }
      }
      return rows[orr * dim + oc];
    };
    if (!Compiled()) return;
    const std::size_t nb = std::size_t{1} << h;
    offsets.resize(nb);
    for (std::size_t c = 0; c < nb; ++c) {
      std::size_t off = 0;
      for (std::size_t j = 0; j < h; ++j)
        if ((c >> j) & 1) off |= std::size_t{1} << pos[j];
      offsets[c] = off;
    }
    if (lanes) {
      coef.resize(nb * nb * 4);
      for (std::size_t r = 0; r < nb; ++r)
        for (std::size_t c = 0; c < nb; ++c)
          for (std::size_t p = 0; p < 4; ++p)
            for (std::size_t l = 0; l < 4; ++l) {
              const std::complex<double> e = entry(4 * r + l, 4 * c + (l ^ p));
              coef[(r * nb + c) * 4 + p].re[l] = e.real();
              coef[(r * nb + c) * 4 + p].im[l] = e.imag();
            }
    } else {
      broadcast.resize(2 * nb * nb);
      for (std::size_t r = 0; r < nb; ++r)
        for (std::size_t c = 0; c < nb; ++c) {
          const std::complex<double> e = entry(r, c);
          broadcast[2 * (r * nb + c)] = e.real();
          broadcast[2 * (r * nb + c) + 1] = e.imag();
        }
    }
  }
};

}  // namespace orbitra::kernels
