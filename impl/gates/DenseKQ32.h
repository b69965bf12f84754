#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "impl/state/FloatBlock.h"
#include "support/AlignedAllocator.h"

namespace orbitra::kernels {

// A dense matrix over m qubits for single-precision blocks, worked out in
// double and rounded once here. Qubits 0 to 2 live inside a block: a
// destination block takes, from every source block, one lane permutation
// per subset p of the in-block targets (lane l reads lane l ^ p), so a
// matrix on qubit 0 alone costs two products per block, not eight.
// Block-level targets pair whole blocks.
struct DenseKQ32 {
  static constexpr std::size_t kLaneBits = 3;
  // Compiled group kernels up to this many targets; wider, or controlled
  // by bits outside the matrix, runs scalar.
  static constexpr std::size_t kMaxCompiled = 5;

  std::vector<std::size_t> qubits;         // as given
  std::vector<std::complex<double>> rows;  // as given, for the scalar form
  std::size_t control_mask = 0;            // scalar form only: apply where these bits are 1
  std::size_t h = 0;                       // block-level targets
  std::vector<std::size_t> pos;            // their block bit positions, ascending
  std::vector<std::size_t> offsets;        // block offset of local block index c
  std::vector<unsigned> perms;             // lane patterns p, subsets of the in-block targets; 0 first
  // [(r * B + c) * P + k], lane l: M[(l, r)][(l ^ perms[k], c)]
  std::vector<FloatBlock, AlignedAllocator<FloatBlock>> coef;

  bool Compiled() const { return !coef.empty(); }

  // rows: 2^m x 2^m in row order, bit j of the local index is qubits[j].
  DenseKQ32(const std::vector<std::size_t>& qs, std::vector<std::complex<double>> rs, std::size_t controls = 0)
      : qubits(qs), rows(std::move(rs)), control_mask(controls) {
    const std::size_t m = qubits.size();
    unsigned lane_mask = 0;
    std::vector<std::size_t> blockq;
    for (std::size_t q : qubits)
      if (q < kLaneBits)
        lane_mask |= 1u << q;
      else
        blockq.push_back(q);
    std::sort(blockq.begin(), blockq.end());
    h = blockq.size();
    for (std::size_t q : blockq) pos.push_back(q - kLaneBits);
    std::vector<std::size_t> sorted(qubits);
    std::sort(sorted.begin(), sorted.end());
    if (control_mask != 0 || m > kMaxCompiled || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      return;
    for (unsigned p = 0; p < 8; ++p)
      if ((p & ~lane_mask) == 0) perms.push_back(p);
    // rank[j]: bit of the local block index that carries qubits[j].
    std::vector<std::size_t> rank(m, 0);
    for (std::size_t j = 0; j < m; ++j)
      if (qubits[j] >= kLaneBits)
        rank[j] = static_cast<std::size_t>(std::lower_bound(blockq.begin(), blockq.end(), qubits[j]) - blockq.begin());
    auto local = [&](std::size_t lane, std::size_t block) {
      std::size_t i = 0;
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t bit = qubits[j] < kLaneBits ? (lane >> qubits[j]) & 1 : (block >> rank[j]) & 1;
        i |= bit << j;
      }
      return i;
    };
    const std::size_t nb = std::size_t{1} << h, np = perms.size(), dim = std::size_t{1} << m;
    offsets.resize(nb);
    for (std::size_t c = 0; c < nb; ++c) {
      std::size_t off = 0;
      for (std::size_t j = 0; j < h; ++j)
        if ((c >> j) & 1) off |= std::size_t{1} << pos[j];
      offsets[c] = off;
    }
    coef.resize(nb * nb * np);
    for (std::size_t r = 0; r < nb; ++r)
      for (std::size_t c = 0; c < nb; ++c)
        for (std::size_t k = 0; k < np; ++k)
          for (std::size_t l = 0; l < 8; ++l) {
            const std::complex<double> e = rows[local(l, r) * dim + local(l ^ perms[k], c)];
            coef[(r * nb + c) * np + k].re[l] = static_cast<float>(e.real());
            coef[(r * nb + c) * np + k].im[l] = static_cast<float>(e.imag());
          }
  }
};

// U on `targets` controlled by `controls`, as one matrix over targets then
// controls (bit j of the local index is the j-th of them): identity unless
// every control is 1. Lets a controlled gate run on the compiled kernels.
inline std::pair<std::vector<std::size_t>, std::vector<std::complex<double>>> WithControls(
    const std::vector<std::size_t>& targets, const std::vector<std::complex<double>>& rows,
    const std::vector<std::size_t>& controls) {
  std::vector<std::size_t> qubits(targets);
  qubits.insert(qubits.end(), controls.begin(), controls.end());
  const std::size_t t = targets.size(), dt = std::size_t{1} << t, dim = std::size_t{1} << qubits.size();
  const std::size_t on = ((std::size_t{1} << controls.size()) - 1) << t;
  std::vector<std::complex<double>> full(dim * dim, 0.0);
  for (std::size_t r = 0; r < dim; ++r)
    for (std::size_t c = 0; c < dim; ++c) {
      if ((r & ~(dt - 1)) != (c & ~(dt - 1))) continue;
      if ((r & on) == on)
        full[r * dim + c] = rows[(r & (dt - 1)) * dt + (c & (dt - 1))];
      else if (r == c)
        full[r * dim + c] = 1.0;
    }
  return {std::move(qubits), std::move(full)};
}

}  // namespace orbitra::kernels
