/*
 * Serves measurement, sampling, reset, reduced density matrices and Pauli or parity expectations
 * for a state split across ranks. Each rank computes partial sums over its slice, and Gathered,
 * Allgather or SumInRankOrder combine them. These are collectives, so every rank must make the
 * same calls in the same order. Draw drives sampling and measurement: chunk totals from all ranks
 * set the scale, and each rank scans only its own chunks for the targets. Operations that need a
 * qubit inside the slice call MakeLocal first. Qubits left in rank positions enter only as a
 * whole-rank sign or keep/zero decision.
 */
#pragma once

// What a split state reads off every rank: draws, measurement, reset, the
// reduced density matrix a channel is weighed by, expectation values. Sums
// come from every rank in rank order and are added chunk by chunk in index
// order, as one process adds them.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "impl/state/SplitStateVector.h"

namespace orbitra {

inline std::vector<std::pair<std::size_t, std::size_t>> SplitStateVector::Draw(const std::vector<double>& unit_targets,
                                                                               const char* what, double* total_out) {
  ToIdentity();
  const AmplitudeBlock* d = slice_.data_.data();
  const std::size_t nblocks = slice_.data_.size();
  // One probability total per chunk, for every rank in rank order, so each rank sees the same
  // list.
  const std::vector<double> totals = Gathered(cpu_measure::ChunkTotals(d, nblocks));
  const double total = OrderedSum(totals);
  RequireFiniteState(what, total);
  if (total_out) *total_out = total;
  std::vector<double> targets(unit_targets);
  for (double& t : targets) t *= total;
  // Chunks per rank, rounded up. rank_ * chunks is the global number of this rank's first chunk.
  const std::size_t chunks = (nblocks + kReduceChunkBlocks - 1) / kReduceChunkBlocks;
  const auto spans = cpu_measure::DrawSpans(totals, targets);
  auto mine = cpu_measure::ScanSpans(d, nblocks, spans, targets, rank_ * chunks);
  // Slices shorter than a chunk: the scan numbered indices by chunk.
  if (nblocks < kReduceChunkBlocks)
    for (auto& [index, count] : mine) index = index - 4 * rank_ * chunks * kReduceChunkBlocks + rank_ * Dim();
  return GatherPairs(mine);
}

inline std::vector<std::pair<std::size_t, std::size_t>> SplitStateVector::SampleIndices(Xoshiro256Rng* rng,
                                                                                        std::size_t nb_samples) {
  const std::size_t whole = std::size_t{1} << Qubits();
  // Small states are exported whole and sampled by a single-process CpuStateVector instead of by
  // collective scans.
  if (whole <= cpu_measure::kTableSampleAmplitudes && nb_samples < (std::size_t{1} << 31)) {
    std::vector<std::complex<double>> all(whole);
    ExportAmplitudes(all.data());
    CpuStateVector<double> one;
    one.ImportAmplitudes(Qubits(), all.data());
    return one.SampleIndices(rng, nb_samples);
  }
  return Draw(cpu_measure::SortedUniforms(nb_samples, rng), "Sample");
}

inline bool SplitStateVector::Measure(std::size_t q, Xoshiro256Rng* rng) {
  // The number is drawn before the range check, so the generator advances even when the qubit is
  // refused.
  const double u = rng->NextDouble();
  if (q >= Qubits()) throw std::out_of_range("Index out of range.");
  ToIdentity();
  // A single target u * total picks one basis index by cumulative probability. Its bit q is the
  // outcome, and Project then renormalises onto it.
  const std::size_t chosen = Draw({u}, "Measure").front().first;
  const bool one = ((chosen >> q) & 1u) != 0;
  Project(q, one);
  return one;
}

inline void SplitStateVector::Reset(std::size_t q, Xoshiro256Rng* rng) {
  const double u = rng->NextDouble();
  if (q >= Qubits()) throw std::out_of_range("Index out of range.");
  MakeLocal({q});
  const std::size_t p = PositionOf(q);
  const auto [p0, p1] = QubitProbabilities(p);
  RequireFiniteState("Reset", p0 + p1);
  // With p0 = 0.75, p1 = 0.25 and u = 0.2, 0.2 < 0.25 gives one. The second clause forces one
  // whenever zero carries no weight.
  const bool one = u * (p0 + p1) < p1 || (p0 == 0.0 && p1 > 0.0);
  const double norm = one ? p1 : p0;
  // A zero-weight outcome gives f = 0, which zeroes the amplitudes instead of dividing by zero.
  const double f = norm > 0.0 ? 1.0 / std::sqrt(norm) : 0.0;
  // Project onto the outcome, then move |1> to |0>.
  Matrix m = one ? Matrix{0, f, 0, 0} : Matrix{f, 0, 0, 0};
  slice_.ApplyMatrix({p}, m);
}

inline SplitStateVector::Matrix SplitStateVector::ReducedDensityMatrix(const std::vector<std::size_t>& logical) {
  MakeLocal(logical);
  const Matrix mine = slice_.ReducedDensityMatrix(Positions(logical));
  // Complex entries travel as interleaved real and imaginary doubles. Rank r's block starts at r *
  // flat.size() in the gathered array.
  std::vector<double> flat(2 * mine.size());
  for (std::size_t i = 0; i < mine.size(); ++i) {
    flat[2 * i] = mine[i].real();
    flat[2 * i + 1] = mine[i].imag();
  }
  const std::vector<double> all = Gathered(flat);
  Matrix out(mine.size());
  for (std::size_t r = 0; r < static_cast<std::size_t>(comm_->Size()); ++r)
    for (std::size_t i = 0; i < mine.size(); ++i)
      out[i] += std::complex<double>(all[r * flat.size() + 2 * i], all[r * flat.size() + 2 * i + 1]);
  return out;
}

inline void SplitStateVector::ApplyMatrix(const std::vector<std::size_t>& logical, const Matrix& matrix) {
  MakeLocal(logical);
  slice_.ApplyMatrix(Positions(logical), matrix);
}

inline bool SplitStateVector::QubitIsZero(std::size_t q) {
  // An out-of-range qubit answers false instead of throwing. Otherwise the probability of 1,
  // summed over all ranks, must be at most 1e-24.
  if (q >= Qubits()) return false;
  MakeLocal({q});
  return QubitProbabilities(PositionOf(q)).second <= 1e-24;
}

inline double SplitStateVector::Parity(const std::vector<std::size_t>& qubits) {
  for (std::size_t q : qubits) RequireQubitInState("ParityExpectation", q, Qubits());
  std::vector<std::size_t> local;
  double sign = 1.0;
  // A qubit in a rank position has the same value throughout this slice, so it only flips the sign
  // when this rank's bit is 1.
  for (std::size_t q : qubits) {
    if (IsLocal(q))
      local.push_back(PositionOf(q));
    else if (RankBit(PositionOf(q)))
      sign = -sign;
  }
  // With no local qubit left, the parity of the slice is its norm times the sign.
  const double mine = local.empty() ? LocalNorm() : ParityExpectation(slice_, local);
  return SumInRankOrder(sign * mine);
}

inline double SplitStateVector::LocalPauli(std::uint64_t x, std::uint64_t z) {
  std::vector<std::size_t> xs;
  // X flips bits, so every X qubit must lie inside the slice. Z qubits may stay in rank positions.
  for (std::size_t q = 0; q < Qubits(); ++q)
    if ((x >> q) & 1u) xs.push_back(q);
  MakeLocal(xs);
  std::uint64_t px = 0, pz = 0;
  double sign = 1.0;
  for (std::size_t q = 0; q < Qubits(); ++q) {
    const std::size_t p = PositionOf(q);
    if ((x >> q) & 1u) px |= std::uint64_t{1} << p;
    if (!((z >> q) & 1u)) continue;
    // A Z on a rank position contributes a constant ±1 for the whole slice.
    if (p < slice_.num_qubits_)
      pz |= std::uint64_t{1} << p;
    else if (RankBit(p))
      sign = -sign;
  }
  // Masks with no bit set mean the identity, whose expectation is the slice norm.
  return sign * ((px | pz) != 0 ? PauliExpectation(slice_, px, pz) : LocalNorm());
}

inline std::pair<double, double> SplitStateVector::QubitProbabilities(std::size_t p) const {
  const AmplitudeBlock* d = slice_.data_.data();
  const std::size_t nblocks = slice_.data_.size();
  const std::size_t m = std::size_t{1} << p;
  // Per chunk, the weight with bit p set; amplitude l of block k has index 4 * k + l. p must be a
  // position inside the slice.
  const std::vector<double> chunks = ChunkSums(nblocks, [&](std::size_t b, std::size_t e) {
    double p1 = 0.0;
    for (std::size_t k = b; k < e; ++k)
      for (std::size_t l = 0; l < 4; ++l)
        if (((4 * k + l) & m) != 0) p1 += cpu_measure::Probability(d[k], l);
    return p1;
  });
  const std::vector<double> totals = cpu_measure::ChunkTotals(d, nblocks);
  std::vector<double> mine(2 * chunks.size());
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    // The weight of 0 is the chunk total minus that of 1, so only one pass tests the bit. The
    // pairs are interleaved for one gather.
    mine[2 * c] = totals[c] - chunks[c];
    mine[2 * c + 1] = chunks[c];
  }
  const std::vector<double> all = Gathered(mine);
  double p0 = 0.0, p1 = 0.0;
  for (std::size_t i = 0; i < all.size(); i += 2) {
    p0 += all[i];
    p1 += all[i + 1];
  }
  return {p0, p1};
}

inline void SplitStateVector::Project(std::size_t q, bool one) {
  AmplitudeBlock* d = slice_.data_.data();
  const std::size_t nblocks = slice_.data_.size();
  const std::size_t local = slice_.num_qubits_;
  std::size_t mask = 0, value = 0;
  bool rank_kept = true;
  // A local qubit is tested per amplitude. A qubit in a rank position keeps or zeroes this rank's
  // whole slice.
  if (q < local) {
    mask = std::size_t{1} << q;
    value = one ? mask : 0;
  } else {
    rank_kept = RankBit(q) == one;
  }
  auto kept = [&](std::size_t i) { return rank_kept && (i & mask) == value; };
  const std::vector<double> partial = ChunkSums(nblocks, [&](std::size_t b, std::size_t e) {
    double s = 0.0;
    for (std::size_t k = b; k < e; ++k)
      for (std::size_t l = 0; l < 4; ++l)
        if (kept(4 * k + l)) s += cpu_measure::Probability(d[k], l);
    return s;
  });
  // The norm of the kept part across all ranks. A zero norm gives f = 0 and clears the state.
  const double norm = OrderedSum(Gathered(partial));
  const double f = norm != 0.0 ? 1.0 / std::sqrt(norm) : 0.0;
  ParallelFor(nblocks, kParallelGrainBlocks, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k)
      for (std::size_t l = 0; l < 4; ++l) {
        const bool keep = kept(4 * k + l);
        d[k].re[l] = keep ? d[k].re[l] * f : 0.0;
        d[k].im[l] = keep ? d[k].im[l] * f : 0.0;
      }
  });
}

inline std::vector<std::pair<std::size_t, std::size_t>> SplitStateVector::GatherPairs(
    const std::vector<std::pair<std::size_t, std::size_t>>& mine) const {
  const auto ranks = static_cast<std::size_t>(comm_->Size());
  const std::uint64_t my_count = mine.size();
  std::vector<std::uint64_t> counts(ranks);
  comm_->Allgather(&my_count, sizeof my_count, counts.data());
  // Every rank pads its pairs to the largest count, so Allgather moves equal sizes. With counts
  // {3, 1}, each rank sends six words, and only counts[r] pairs are read back from rank r.
  const std::uint64_t most = *std::max_element(counts.begin(), counts.end());
  std::vector<std::uint64_t> flat(2 * most, 0), all(2 * most * ranks);
  for (std::size_t i = 0; i < mine.size(); ++i) {
    flat[2 * i] = mine[i].first;
    flat[2 * i + 1] = mine[i].second;
  }
  // All ranks see the same counts, so they all skip the second collective together when no rank
  // has pairs.
  if (most > 0) comm_->Allgather(flat.data(), flat.size() * sizeof(std::uint64_t), all.data());
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t r = 0; r < ranks; ++r)
    for (std::size_t i = 0; i < counts[r]; ++i)
      out.emplace_back(all[r * 2 * most + 2 * i], all[r * 2 * most + 2 * i + 1]);
  return out;
}

}  // namespace orbitra
