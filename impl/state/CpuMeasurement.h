#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "from_proto/Int2BitArray.h"
#include "impl/state/CpuStateVector.h"
#include "support/LogAndThrow.h"
#include "support/rng/Xoshiro256Rng.h"

namespace orbitra {

namespace cpu_measure {

// |a|^2 as one fused multiply-add of re*re onto im*im.
inline double Probability(const AmplitudeBlock& b, std::size_t lane) {
  return std::fma(b.re[lane], b.re[lane], b.im[lane] * b.im[lane]);
}

}  // namespace cpu_measure

// Measure and Reset work on the blocks in place: a copy would double the
// peak memory of the largest states. Sums run in basis-index order, so the
// results equal those of the plain amplitude-by-amplitude algorithm.
template <class T>
void CpuStateVector<T>::Measure(const std::vector<long>& idx, const std::vector<long>& ct, Xoshiro256Rng* rng) {
  const double u = rng->NextDouble();
  if (idx.empty()) LogAndThrow(log_header_, "Measure: Number of qubits to measure must be > 0");
  // Out-of-range positions would shift past the word or write past the bits.
  for (std::size_t j = 0; j < idx.size(); ++j) {
    if (idx[j] < 0 || static_cast<std::size_t>(idx[j]) >= num_qubits_ || j >= ct.size() || ct[j] < 0 ||
        static_cast<std::size_t>(ct[j]) >= classical_bits_.size())
      throw std::out_of_range("Index out of range.");
  }
  const std::size_t lanes = std::min<std::size_t>(dim_, 4);

  // The first basis state whose running probability exceeds u; such a state
  // always has non-zero probability. If rounding keeps the total at or below
  // u, the last state of non-zero probability.
  const std::size_t chosen = [&] {
    double sum = 0.0;
    std::size_t last_nonzero = 0;
    for (std::size_t b = 0; b < data_.size(); ++b) {
      double p[4];
      for (std::size_t l = 0; l < 4; ++l) p[l] = cpu_measure::Probability(data_[b], l);
      for (std::size_t l = 0; l < lanes; ++l) {
        if (p[l] > 0.0) last_nonzero = 4 * b + l;
        sum += p[l];
        if (sum > u) return 4 * b + l;
      }
    }
    return last_nonzero;
  }();

  std::size_t mask = 0;
  std::size_t value = 0;
  for (std::size_t j = 0; j < idx.size(); ++j) {
    const auto q = static_cast<std::size_t>(idx[j]);
    const std::size_t o = (chosen >> q) & 1u;
    classical_bits_[static_cast<std::size_t>(ct[j])] = o != 0;
    mask |= std::size_t{1} << q;
    value |= o << q;
  }
  // Bits 2 and up select whole blocks, bits 0 and 1 lanes.
  const std::size_t block_mask = mask & ~std::size_t{3}, block_value = value & block_mask;
  const std::size_t lane_mask = mask & 3, lane_value = value & 3;
  auto block_kept = [&](std::size_t b) { return ((b << 2) & block_mask) == block_value; };
  auto lane_kept = [&](std::size_t l) { return (l & lane_mask) == lane_value; };

  double norm = 0.0;
  for (std::size_t b = 0; b < data_.size(); ++b) {
    if (!block_kept(b)) continue;
    for (std::size_t l = 0; l < lanes; ++l)
      if (lane_kept(l)) norm += cpu_measure::Probability(data_[b], l);
  }
  const double f = norm != 0.0 ? 1.0 / std::sqrt(norm) : 0.0;
  for (std::size_t b = 0; b < data_.size(); ++b) {
    AmplitudeBlock& blk = data_[b];
    if (!block_kept(b)) {
      blk = AmplitudeBlock{};
      continue;
    }
    for (std::size_t l = 0; l < 4; ++l) {
      blk.re[l] = lane_kept(l) ? blk.re[l] * f : 0.0;
      blk.im[l] = lane_kept(l) ? blk.im[l] * f : 0.0;
    }
  }
}

template <class T>
void CpuStateVector<T>::Reset(std::size_t q, Xoshiro256Rng* rng) {
  const double u = rng->NextDouble();
  if (q >= num_qubits_) throw std::out_of_range("Index out of range.");
  const std::size_t m = std::size_t{1} << q;
  const std::size_t lanes = std::min<std::size_t>(dim_, 4);
  // For q >= 2 the qubit selects whole blocks: partner blocks lie m / 4 apart.
  const bool by_block = m >= 4;
  const std::size_t block_bit = m >> 2;
  auto is_one = [&](std::size_t b, std::size_t l) { return by_block ? (b & block_bit) != 0 : (l & m) != 0; };

  double p1 = 0.0;
  double p0 = 0.0;
  for (std::size_t b = 0; b < data_.size(); ++b) {
    for (std::size_t l = 0; l < lanes; ++l) {
      const double p = cpu_measure::Probability(data_[b], l);
      if (is_one(b, l))
        p1 += p;
      else
        p0 += p;
    }
  }
  // u < p1 keeps u = 0 off an empty |1> branch; the second test keeps a
  // state whose total rounds below u off an empty |0> branch.
  const bool one = u < p1 || (p0 == 0.0 && p1 > 0.0);

  if (!one) {
    const double f = 1.0 / std::sqrt(1.0 - p1);
    for (std::size_t b = 0; b < data_.size(); ++b) {
      AmplitudeBlock& blk = data_[b];
      for (std::size_t l = 0; l < 4; ++l) {
        blk.re[l] = is_one(b, l) ? 0.0 : blk.re[l] * f;
        blk.im[l] = is_one(b, l) ? 0.0 : blk.im[l] * f;
      }
    }
  } else {
    // Measured 1, then flipped to 0: each |..1..> amplitude moves to its partner.
    const double f = 1.0 / std::sqrt(p1);
    for (std::size_t b = 0; b < data_.size(); ++b) {
      if (by_block) {
        if (b & block_bit) continue;
        AmplitudeBlock& lo = data_[b];
        AmplitudeBlock& hi = data_[b + block_bit];
        for (std::size_t l = 0; l < 4; ++l) {
          lo.re[l] = hi.re[l] * f;
          lo.im[l] = hi.im[l] * f;
        }
        hi = AmplitudeBlock{};
      } else {
        AmplitudeBlock& blk = data_[b];
        for (std::size_t l = 0; l < 4; ++l) {
          if (l & m) continue;
          blk.re[l] = blk.re[l | m] * f;
          blk.im[l] = blk.im[l | m] * f;
          blk.re[l | m] = 0.0;
          blk.im[l | m] = 0.0;
        }
      }
    }
  }
}

template <class T>
void CpuStateVector<T>::Sample(const std::vector<std::size_t>& qubits, Xoshiro256Rng* rng, std::size_t nb_samples) {
  if (nb_samples == 0) LogAndThrow("", "Sample: Wrong number of nb_samples");
  samples_.clear();

  // Cumulative probabilities over every lane of every block; lanes past dim_
  // are zero and never rise above their predecessor.
  std::vector<double> cumulative(std::max<std::size_t>(dim_, 4), 0.0);
  std::size_t last_nonzero = 0;
  double running = 0.0;
  for (std::size_t b = 0; b < data_.size(); ++b) {
    for (std::size_t l = 0; l < 4; ++l) {
      const double next = running + cpu_measure::Probability(data_[b], l);
      if (next > running) last_nonzero = 4 * b + l;
      running = next;
      cumulative[4 * b + l] = running;
    }
  }
  const double total = cumulative.back();

  samples_.resize(nb_samples);
  for (std::size_t s = 0; s < nb_samples; ++s) {
    const double t = rng->NextDouble() * total;
    // First entry strictly above t: its own probability is non-zero. t can
    // round up to the total, or the state be all zero: then the last state
    // of non-zero probability (index 0 for an all-zero state).
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), t);
    const std::size_t i = it == cumulative.end() ? last_nonzero : static_cast<std::size_t>(it - cumulative.begin());

    std::vector<bool>& shot = samples_[s];
    shot.reserve(qubits.size());
    for (std::size_t q : qubits) {
      if (q >= num_qubits_) {
        shot = utils::Int2BitArray<long>(static_cast<long>(i), num_qubits_);
        throw std::out_of_range("Index out of range.");
      }
      shot.push_back(((i >> q) & 1u) != 0);
    }
  }
}

}  // namespace orbitra
