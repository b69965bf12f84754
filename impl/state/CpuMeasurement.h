#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "from_proto/Int2BitArray.h"
#include "impl/state/BlockLayout.h"
#include "impl/state/CpuStateVector.h"
#include "impl/state/ParallelBases.h"
#include "impl/state/StateChecks.h"
#include "support/LogAndThrow.h"
#include "support/ParallelFor.h"
#include "support/rng/Xoshiro256Rng.h"

namespace orbitra {

namespace cpu_measure {

// |a|^2 as one fused multiply-add of re*re onto im*im, in double for
// either block.
template <class Block>
inline double Probability(const Block& b, std::size_t lane) {
  const double re = b.re[lane], im = b.im[lane];
  return std::fma(re, re, im * im);
}

// Total probability of blocks [begin, end): lane-wise sums over two
// interleaved accumulators, so the loop is not one long chain of additions.
// Deterministic: the grouping depends only on the range.
inline double RangeProbability(const AmplitudeBlock* d, std::size_t begin, std::size_t end) {
  __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
  std::size_t k = begin;
  for (; k + 1 < end; k += 2) {
    const __m256d r0 = _mm256_load_pd(d[k].re), i0 = _mm256_load_pd(d[k].im);
    const __m256d r1 = _mm256_load_pd(d[k + 1].re), i1 = _mm256_load_pd(d[k + 1].im);
    acc0 = _mm256_add_pd(acc0, _mm256_fmadd_pd(r0, r0, _mm256_mul_pd(i0, i0)));
    acc1 = _mm256_add_pd(acc1, _mm256_fmadd_pd(r1, r1, _mm256_mul_pd(i1, i1)));
  }
  if (k < end) {
    const __m256d r0 = _mm256_load_pd(d[k].re), i0 = _mm256_load_pd(d[k].im);
    acc0 = _mm256_add_pd(acc0, _mm256_fmadd_pd(r0, r0, _mm256_mul_pd(i0, i0)));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(acc0, acc1));
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// The same for single-precision blocks: each half widened to double before
// it is squared, so the sums carry no float rounding.
inline double RangeProbability(const FloatBlock* d, std::size_t begin, std::size_t end) {
  __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
  for (std::size_t k = begin; k < end; ++k) {
    const __m256 re = _mm256_load_ps(d[k].re), im = _mm256_load_ps(d[k].im);
    const __m256d r0 = _mm256_cvtps_pd(_mm256_castps256_ps128(re)), r1 = _mm256_cvtps_pd(_mm256_extractf128_ps(re, 1));
    const __m256d i0 = _mm256_cvtps_pd(_mm256_castps256_ps128(im)), i1 = _mm256_cvtps_pd(_mm256_extractf128_ps(im, 1));
    acc0 = _mm256_add_pd(acc0, _mm256_fmadd_pd(r0, r0, _mm256_mul_pd(i0, i0)));
    acc1 = _mm256_add_pd(acc1, _mm256_fmadd_pd(r1, r1, _mm256_mul_pd(i1, i1)));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(acc0, acc1));
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// Per-chunk totals (chunks of kReduceChunkBlocks blocks), computed over the
// pool; the same numbers on any thread count.
template <class Block>
std::vector<double> ChunkTotals(const Block* d, std::size_t nblocks) {
  return ChunkSums(nblocks, [d](std::size_t b, std::size_t e) { return RangeProbability(d, b, e); });
}

// Targets [first, last) fall in chunk `chunk`, whose running probability
// starts at `start`.
struct DrawSpan {
  std::size_t chunk, first, last;
  double start;
};

// Where each target falls, from the chunk totals alone (see Draw).
inline std::vector<DrawSpan> DrawSpans(const std::vector<double>& totals, const std::vector<double>& targets) {
  std::vector<DrawSpan> spans;
  std::size_t next = 0, last_nonzero_chunk = totals.size();
  double start = 0.0;
  for (std::size_t c = 0; c < totals.size() && next < targets.size(); ++c) {
    const double end = start + totals[c];
    if (totals[c] > 0.0) last_nonzero_chunk = c;
    std::size_t stop = next;
    while (stop < targets.size() && targets[stop] < end) ++stop;
    if (stop > next) spans.push_back({c, next, stop, start});
    next = stop;
    start = end;
  }
  const std::size_t leftover = targets.size() - next;
  if (leftover > 0 && last_nonzero_chunk == totals.size()) {
    // An all-zero state: index 0, held by chunk 0, scanned from -inf.
    spans.push_back({0, next, targets.size(), -HUGE_VAL});
  } else if (leftover > 0) {
    // Scanned like any chunk: every target there rounds past its sums.
    if (!spans.empty() && spans.back().chunk == last_nonzero_chunk)
      spans.back().last = targets.size();
    else
      spans.push_back({last_nonzero_chunk, next, targets.size(), -HUGE_VAL});
  }
  return spans;
}

// The spans' indices, scanning chunks of the blocks d[0, nblocks), which
// hold chunks [first_chunk, ...) of the state; spans of other chunks are
// skipped. Indices are the state's (lanes * block of the state + lane).
template <class Block>
std::vector<std::pair<std::size_t, std::size_t>> ScanSpans(const Block* d, std::size_t nblocks,
                                                           const std::vector<DrawSpan>& all,
                                                           const std::vector<double>& targets,
                                                           std::size_t first_chunk = 0) {
  constexpr std::size_t L = LanesOf<Block>::kLanes;
  const std::size_t chunks = (nblocks + kReduceChunkBlocks - 1) / kReduceChunkBlocks;
  std::vector<DrawSpan> spans;
  for (const DrawSpan& sp : all)
    if (sp.chunk >= first_chunk && sp.chunk < first_chunk + chunks) spans.push_back(sp);
  const std::size_t offset = first_chunk * kReduceChunkBlocks;
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> found(spans.size());
  ParallelFor(spans.size(), 1, [&](std::size_t sb, std::size_t se) {
    for (std::size_t si = sb; si < se; ++si) {
      const DrawSpan& sp = spans[si];
      auto& out = found[si];
      const std::size_t b0 = (sp.chunk - first_chunk) * kReduceChunkBlocks,
                        b1 = std::min(nblocks, b0 + kReduceChunkBlocks);
      std::size_t t = sp.first, last_nonzero = L * b0;
      double running = 0.0;
      for (std::size_t b = b0; b < b1 && t < sp.last; ++b) {
        for (std::size_t l = 0; l < L && t < sp.last; ++l) {
          const double p = Probability(d[b], l);
          if (p > 0.0) last_nonzero = L * b + l;
          running += p;
          std::size_t count = 0;
          while (t < sp.last && targets[t] - sp.start < running) ++t, ++count;
          if (count > 0) out.emplace_back(L * (offset + b) + l, count);
        }
      }
      if (t < sp.last) {
        // Rounding left these past the chunk: its last index of non-zero
        // probability (the scan has then seen the whole chunk).
        const std::size_t last = L * offset + last_nonzero;
        if (!out.empty() && out.back().first == last)
          out.back().second += sp.last - t;
        else
          out.emplace_back(last, sp.last - t);
      }
    }
  });
  std::vector<std::pair<std::size_t, std::size_t>> drawn;
  for (auto& f : found) drawn.insert(drawn.end(), f.begin(), f.end());
  return drawn;
}

// Basis indices drawn for ascending targets in [0, total): a target t goes to
// the first index whose running probability exceeds t, so an index of zero
// probability is never drawn. Returns (index, count) ascending by index.
// Chunk totals place each target in its chunk; only chunks holding a target
// are read again, each scanned from its own start. A target that rounding
// leaves past its chunk's last running sum takes the chunk's last index of
// non-zero probability; a target past every chunk (or any target of an
// all-zero state) takes the state's last such index (index 0 if none).
template <class Block>
std::vector<std::pair<std::size_t, std::size_t>> Draw(const Block* d, std::size_t nblocks,
                                                      const std::vector<double>& totals,
                                                      const std::vector<double>& targets) {
  if (totals.empty()) {
    if (targets.empty()) return {};
    return {{std::size_t{0}, targets.size()}};
  }
  return ScanSpans(d, nblocks, DrawSpans(totals, targets), targets);
}

// `count` uniforms on [0, 1) in ascending order, one draw each: the largest
// is V^(1/count), each next one down the previous times V^(1/k) (the order
// statistics of independent uniforms), so no sort is needed.
inline std::vector<double> SortedUniforms(std::size_t count, Xoshiro256Rng* rng) {
  std::vector<double> u(count);
  double current = 1.0;
  for (std::size_t k = count; k > 0; --k) {
    current *= std::pow(rng->NextDouble(), 1.0 / static_cast<double>(k));
    u[k - 1] = current;
  }
  return u;
}

// States up to this many amplitudes draw each shot straight from a table of
// running probabilities: one bisection per shot, counted in place. Sorted
// uniforms cost a pow per shot, which dominated small runs.
inline constexpr std::size_t kTableSampleAmplitudes = std::size_t{1} << 12;

// Shots of a small state as (basis index, count), ascending by index. A
// target t = u * total goes to the first index whose running probability
// exceeds t, so an index of zero probability is never drawn; a target that
// rounding leaves at or past the total takes the last index of non-zero
// probability (index 0 for an all-zero state).
template <class Block>
std::vector<std::pair<std::size_t, std::size_t>> DrawFromTable(const Block* d, std::size_t nblocks, std::size_t shots,
                                                               Xoshiro256Rng* rng, const char* what) {
  constexpr std::size_t kBits = LanesOf<Block>::kLaneBits;
  const std::size_t n = nblocks << kBits;
  double running[kTableSampleAmplitudes];
  std::uint32_t counts[kTableSampleAmplitudes];
  double sum = 0.0;
  std::size_t last_nonzero = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = Probability(d[i >> kBits], i & ((std::size_t{1} << kBits) - 1));
    if (p > 0.0) last_nonzero = i;
    sum += p;
    running[i] = sum;
    counts[i] = 0;
  }
  RequireFiniteState(what, sum);
  std::size_t past = 0;
  for (std::size_t s = 0; s < shots; ++s) {
    const double t = rng->NextDouble() * sum;
    std::size_t base = 0;
    for (std::size_t len = n; len > 1;) {
      const std::size_t half = len / 2;
      base = running[base + half - 1] <= t ? base + half : base;
      len -= half;
    }
    base += running[base] <= t ? 1 : 0;
    if (base < n)
      ++counts[base];
    else
      ++past;
  }
  counts[last_nonzero] += static_cast<std::uint32_t>(past);
  std::vector<std::pair<std::size_t, std::size_t>> drawn;
  for (std::size_t i = 0; i < n; ++i)
    if (counts[i] != 0) drawn.emplace_back(i, counts[i]);
  return drawn;
}

// P(qubit q = 0) and P(q = 1), each summed in fixed chunks.
template <class Block>
std::pair<double, double> QubitProbabilities(const Block* d, std::size_t nblocks, std::size_t q) {
  constexpr std::size_t L = LanesOf<Block>::kLanes;
  const std::size_t count = (nblocks + kReduceChunkBlocks - 1) / kReduceChunkBlocks;
  std::vector<std::pair<double, double>> partial(count);
  const std::size_t m = std::size_t{1} << q;
  ParallelChunks(nblocks, kReduceChunkBlocks, [&](std::size_t c, std::size_t b, std::size_t e) {
    double p0 = 0.0, p1 = 0.0;
    for (std::size_t k = b; k < e; ++k)
      for (std::size_t l = 0; l < L; ++l) {
        const double p = Probability(d[k], l);
        if (((L * k + l) & m) != 0)
          p1 += p;
        else
          p0 += p;
      }
    partial[c] = {p0, p1};
  });
  double p0 = 0.0, p1 = 0.0;
  for (const auto& [a, b] : partial) {
    p0 += a;
    p1 += b;
  }
  return {p0, p1};
}

}  // namespace cpu_measure

// Measure and Reset work on the blocks in place: a copy would double the
// peak memory of the largest states. Probabilities are taken relative to
// the state's norm, so a state left unnormalised by a non-unitary operation
// gives unbiased outcomes (and leaves normalised). Sums run in fixed chunks,
// so results do not depend on the number of threads.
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
  Block* const d = BlockData();
  const std::size_t nblocks = data_.size();

  // The basis state whose interval of the running probability holds u times
  // the norm; it always has non-zero probability.
  const std::vector<double> totals = cpu_measure::ChunkTotals(d, nblocks);
  const double total = OrderedSum(totals);
  RequireFiniteState("Measure", total);
  const std::size_t chosen = cpu_measure::Draw(d, nblocks, totals, {u * total}).front().first;

  std::size_t mask = 0;
  std::size_t value = 0;
  for (std::size_t j = 0; j < idx.size(); ++j) {
    const auto q = static_cast<std::size_t>(idx[j]);
    const std::size_t o = (chosen >> q) & 1u;
    classical_bits_[static_cast<std::size_t>(ct[j])] = o != 0;
    mask |= std::size_t{1} << q;
    value |= o << q;
  }
  // Bits kLaneBits and up select whole blocks, the bits below lanes.
  const std::size_t block_mask = mask & ~(kLanes - 1), block_value = value & block_mask;
  const std::size_t lane_mask = mask & (kLanes - 1), lane_value = value & (kLanes - 1);
  auto block_kept = [=](std::size_t b) { return ((b << kLaneBits) & block_mask) == block_value; };
  auto lane_kept = [=](std::size_t l) { return (l & lane_mask) == lane_value; };

  const double norm = ParallelSum(nblocks, [&](std::size_t b, std::size_t e) {
    double s = 0.0;
    for (std::size_t k = b; k < e; ++k) {
      if (!block_kept(k)) continue;
      for (std::size_t l = 0; l < kLanes; ++l)
        if (lane_kept(l)) s += cpu_measure::Probability(d[k], l);
    }
    return s;
  });
  const double f = norm != 0.0 ? 1.0 / std::sqrt(norm) : 0.0;
  ParallelFor(nblocks, kParallelGrainBlocks, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      Block& blk = d[k];
      if (!block_kept(k)) {
        blk = Block{};
        continue;
      }
      for (std::size_t l = 0; l < kLanes; ++l) {
        blk.re[l] = static_cast<T>(lane_kept(l) ? blk.re[l] * f : 0.0);
        blk.im[l] = static_cast<T>(lane_kept(l) ? blk.im[l] * f : 0.0);
      }
    }
  });
}

template <class T>
void CpuStateVector<T>::Reset(std::size_t q, Xoshiro256Rng* rng) {
  const double u = rng->NextDouble();
  if (q >= num_qubits_) throw std::out_of_range("Index out of range.");
  Block* const d = BlockData();
  const std::size_t nblocks = data_.size();
  const std::size_t m = std::size_t{1} << q;
  const auto [p0, p1] = cpu_measure::QubitProbabilities(d, nblocks, q);
  RequireFiniteState("Reset", p0 + p1);
  // u * norm < p1 keeps u = 0 off an empty |1> branch; the second test keeps
  // a state whose total rounds below u off an empty |0> branch.
  const bool one = u * (p0 + p1) < p1 || (p0 == 0.0 && p1 > 0.0);

  if (!one) {
    const double f = p0 > 0.0 ? 1.0 / std::sqrt(p0) : 0.0;
    ParallelFor(nblocks, kParallelGrainBlocks, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        Block& blk = d[k];
        for (std::size_t l = 0; l < kLanes; ++l) {
          const bool is_one = ((kLanes * k + l) & m) != 0;
          blk.re[l] = static_cast<T>(is_one ? 0.0 : blk.re[l] * f);
          blk.im[l] = static_cast<T>(is_one ? 0.0 : blk.im[l] * f);
        }
      }
    });
    return;
  }
  // Measured 1, then flipped to 0: each |..1..> amplitude moves to its partner.
  const double f = 1.0 / std::sqrt(p1);
  if (m >= kLanes) {
    // The qubit selects whole blocks: partner blocks lie m / kLanes apart.
    const std::size_t block_bit = m >> kLaneBits;
    const std::array<std::size_t, 1> bits{q - kLaneBits};
    kernels::ParallelBases<1>(nblocks, kParallelGrainBlocks, [&](std::size_t begin, std::size_t end) {
      kernels::ForBases<1>(begin, end, bits, [&](std::size_t k) {
        Block& lo = d[k];
        Block& hi = d[k + block_bit];
        for (std::size_t l = 0; l < kLanes; ++l) {
          lo.re[l] = static_cast<T>(hi.re[l] * f);
          lo.im[l] = static_cast<T>(hi.im[l] * f);
        }
        hi = Block{};
      });
    });
    return;
  }
  ParallelFor(nblocks, kParallelGrainBlocks, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      Block& blk = d[k];
      for (std::size_t l = 0; l < kLanes; ++l) {
        if (l & m) continue;
        blk.re[l] = static_cast<T>(blk.re[l | m] * f);
        blk.im[l] = static_cast<T>(blk.im[l | m] * f);
        blk.re[l | m] = 0;
        blk.im[l | m] = 0;
      }
    }
  });
}

// One pass for the chunk totals, one draw per shot for sorted targets, and a
// second read of only the chunks a target falls in: no table of cumulative
// probabilities, and a handful of shots costs little more than one pass.
template <class T>
std::vector<std::pair<std::size_t, std::size_t>> CpuStateVector<T>::SampleIndices(Xoshiro256Rng* rng,
                                                                                  std::size_t nb_samples) {
  const Block* const d = BlockData();
  // Counts are 32-bit there; larger calls amortise the pass anyway.
  if (kLanes * data_.size() <= cpu_measure::kTableSampleAmplitudes && nb_samples < (std::size_t{1} << 31))
    return cpu_measure::DrawFromTable(d, data_.size(), nb_samples, rng, "Sample");
  const std::vector<double> totals = cpu_measure::ChunkTotals(d, data_.size());
  const double total = OrderedSum(totals);
  RequireFiniteState("Sample", total);
  std::vector<double> targets = cpu_measure::SortedUniforms(nb_samples, rng);
  for (double& t : targets) t *= total;
  return cpu_measure::Draw(d, data_.size(), totals, targets);
}

template <class T>
void CpuStateVector<T>::Sample(const std::vector<std::size_t>& qubits, Xoshiro256Rng* rng, std::size_t nb_samples) {
  if (nb_samples == 0) LogAndThrow("", "Sample: Wrong number of nb_samples");
  samples_.clear();
  if (std::any_of(qubits.begin(), qubits.end(), [&](std::size_t q) { return q >= num_qubits_; })) {
    // The first shot is drawn, recorded whole (all qubits) and refused.
    const auto drawn = SampleIndices(rng, 1);
    samples_.resize(nb_samples);
    samples_[0] = utils::Int2BitArray<long>(static_cast<long>(drawn.front().first), num_qubits_);
    throw std::out_of_range("Index out of range.");
  }
  // Shots come in ascending basis-index order; being independent draws,
  // their order carries no information.
  const auto drawn = SampleIndices(rng, nb_samples);
  samples_.reserve(nb_samples);
  for (const auto& [i, count] : drawn) {
    std::vector<bool> shot;
    shot.reserve(qubits.size());
    for (std::size_t q : qubits) shot.push_back(((i >> q) & 1u) != 0);
    for (std::size_t c = 0; c < count; ++c) samples_.push_back(shot);
  }
}

}  // namespace orbitra
