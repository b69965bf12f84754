#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "impl/state/CpuParityExpectation.h"
#include "impl/state/StateVector.h"
#include "reference/DenseReference.h"
#include "support/rng/Xoshiro256Rng.h"

namespace {

using orbitra::Xoshiro256Rng;
using reference::cplx;
using SV = orbitra::StateVector<double, orbitra::Backend::CPU>;

void Load(SV& sv, const reference::State& s) {
  const auto n = static_cast<std::size_t>(std::countr_zero(s.size()));
  sv.Resize(0);
  sv.Resize(n);
  for (std::size_t k = 0; k < s.size(); ++k) {
    sv.data_[k >> 2].re[k & 3] = s[k].real();
    sv.data_[k >> 2].im[k & 3] = s[k].imag();
  }
}

reference::State Read(const SV& sv) {
  reference::State s(sv.dim_);
  for (std::size_t k = 0; k < sv.dim_; ++k) s[k] = cplx(sv.data_[k >> 2].re[k & 3], sv.data_[k >> 2].im[k & 3]);
  return s;
}

// Makes the next NextDouble() return u (a multiple of 2^-52 in [0, 1)): the
// output is s0 + s3 of the state before the step.
void ForceDraw(Xoshiro256Rng& rng, double u) {
  const auto r = static_cast<std::uint64_t>(std::ldexp(u, 52)) << 12;
  rng.State().s = {r, 0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0};
}

constexpr double kMaxDraw = 1.0 - 0x1p-52;

double Norm(const reference::State& s) {
  double n = 0;
  for (const auto& a : s) n += std::norm(a);
  return n;
}

// Dense-side collapse: keep the amplitudes agreeing with `outcome` on `mask`.
reference::State Collapse(reference::State s, std::size_t mask, std::size_t outcome) {
  for (std::size_t k = 0; k < s.size(); ++k)
    if ((k & mask) != (outcome & mask)) s[k] = 0;
  const double n = std::sqrt(Norm(s));
  for (auto& a : s) a /= n;
  return s;
}

const double kH = 1 / std::sqrt(2.0);

TEST(CpuMeasure, BasisStatesWriteTheirBitsToTheNamedClassicalBits) {
  struct Case {
    std::size_t n, basis;
    std::vector<long> idx, ct;
    std::vector<bool> bits;  // classical bits afterwards, starting all false
  };
  const Case cases[] = {
      {1, 0, {0}, {0}, {false}},
      {1, 1, {0}, {0}, {true}},
      {2, 1, {0}, {0}, {true, false}},
      {2, 1, {1}, {0}, {false, false}},
      {3, 4, {2}, {0}, {true, false, false}},  // bits 1 and 2 untouched
      {3, 6, {2, 1, 0}, {0, 1, 2}, {true, true, false}},
      {3, 5, {0, 2}, {2, 1}, {false, true, true}},
  };
  Xoshiro256Rng rng(1);
  for (const auto& c : cases) {
    reference::State s(std::size_t{1} << c.n);
    s[c.basis] = 1;
    SV sv;
    Load(sv, s);
    for (int rep = 0; rep < 20; ++rep) {
      sv.classical_bits_.assign(c.n, false);
      sv.Measure(c.idx, c.ct, &rng);
      EXPECT_EQ(sv.classical_bits_, c.bits) << "basis " << c.basis;
      EXPECT_EQ(reference::MaxDiff(Read(sv), s), 0.0);
    }
    EXPECT_EQ(sv.data_[0].re[2], 0.0);  // unused lanes of one qubit stay zero
  }
}

TEST(CpuMeasure, CollapsesAndRenormalisesLikeTheDenseReference) {
  std::mt19937_64 gen(2024);
  const reference::State s = reference::RandomState(4, gen);
  const std::vector<std::vector<long>> subsets = {{0}, {3}, {1, 3}, {2, 0}, {0, 1, 2, 3}};
  for (const auto& idx : subsets) {
    for (double x = 0.0; x < 1.0; x += 0.07) {
      const double u = std::ldexp(std::floor(std::ldexp(x, 52)), -52);
      // The basis state whose cumulative interval [C(k-1), C(k)) holds u.
      std::size_t expect = 0;
      double cum = 0;
      for (std::size_t k = 0; k < s.size(); ++k) {
        cum += std::norm(s[k]);
        if (cum > u) {
          expect = k;
          break;
        }
      }
      std::size_t mask = 0;
      std::vector<long> ct;
      for (long q : idx) {
        mask |= std::size_t{1} << q;
        ct.push_back(3 - q);  // reversed slots, to see the mapping
      }
      SV sv;
      Load(sv, s);
      Xoshiro256Rng rng(0);
      ForceDraw(rng, u);
      sv.Measure(idx, ct, &rng);
      for (long q : idx) EXPECT_EQ(sv.classical_bits_[3 - q], ((expect >> q) & 1) != 0);
      const reference::State got = Read(sv);
      EXPECT_LT(reference::MaxDiff(got, Collapse(s, mask, expect)), 1e-12) << "u = " << u;
      EXPECT_NEAR(Norm(got), 1.0, 1e-12);
    }
  }
}

TEST(CpuMeasure, BellPairReadsEqualBitsAndKeepsTheMatchingPair) {
  Xoshiro256Rng rng(5);
  for (int rep = 0; rep < 50; ++rep) {
    SV sv;
    Load(sv, {kH, 0, 0, kH});
    sv.Measure({0, 1}, {0, 1}, &rng);
    EXPECT_EQ(sv.classical_bits_[0], sv.classical_bits_[1]);
    const std::size_t kept = sv.classical_bits_[0] ? 3 : 0;
    reference::State expect(4);
    expect[kept] = 1;
    EXPECT_LT(reference::MaxDiff(Read(sv), expect), 1e-15);
  }
}

TEST(CpuMeasure, NeverPicksABasisStateOfZeroProbability) {
  // u = 0 with amplitude 0 equal to zero: the first state reached is index 1.
  {
    SV sv;
    Load(sv, {0, kH, 0, kH});
    Xoshiro256Rng rng(0);
    ForceDraw(rng, 0.0);
    sv.Measure({0}, {0}, &rng);
    EXPECT_TRUE(sv.classical_bits_[0]);
    EXPECT_NEAR(Norm(Read(sv)), 1.0, 1e-15);
  }
  // Total probability just below u after rounding: the last non-zero state.
  {
    SV sv;
    Load(sv, {0, std::sqrt(1 - 0x1p-30)});
    Xoshiro256Rng rng(0);
    ForceDraw(rng, kMaxDraw);
    sv.Measure({0}, {0}, &rng);
    EXPECT_TRUE(sv.classical_bits_[0]);
    EXPECT_LT(reference::MaxDiff(Read(sv), {0, 1}), 1e-15);
  }
}

TEST(CpuMeasure, EmptyQubitListThrowsAfterTheDraw) {
  SV sv;
  Load(sv, {kH, kH});
  sv.classical_bits_ = {true};
  Xoshiro256Rng rng(9), twin(9);
  twin.NextDouble();
  try {
    sv.Measure({}, {}, &rng);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "StateVector => Measure: Number of qubits to measure must be > 0");
  }
  EXPECT_EQ(rng.State().s, twin.State().s);
  EXPECT_EQ(Read(sv), (reference::State{kH, kH}));
  EXPECT_TRUE(sv.classical_bits_[0]);
}

// Bad positions are refused after the draw, before anything changes.
TEST(CpuMeasure, OutOfRangePositionsThrowAndChangeNothing) {
  struct Case {
    std::vector<long> idx, ct;
  };
  const Case cases[] = {{{2}, {0}}, {{-1}, {0}}, {{0}, {2}}, {{0}, {-1}}, {{0, 1}, {0}}, {{1, 64}, {0, 1}}};
  for (const auto& c : cases) {
    SV sv;
    Load(sv, {0.6, 0, 0, 0.8});
    sv.classical_bits_ = {true, false};
    Xoshiro256Rng rng(2), twin(2);
    twin.NextDouble();
    EXPECT_THROW(sv.Measure(c.idx, c.ct, &rng), std::out_of_range);
    EXPECT_EQ(rng.State().s, twin.State().s);
    EXPECT_EQ(Read(sv), (reference::State{0.6, 0, 0, 0.8}));
    EXPECT_EQ(sv.classical_bits_, (std::vector<bool>{true, false}));
  }
  SV sv;
  Load(sv, {0.6, 0, 0, 0.8});
  Xoshiro256Rng rng(2);
  EXPECT_THROW(sv.Reset(2, &rng), std::out_of_range);
  EXPECT_THROW(sv.Reset(64, &rng), std::out_of_range);
  EXPECT_EQ(Read(sv), (reference::State{0.6, 0, 0, 0.8}));
}

// Pearson chi-square against the Born probabilities; the critical values
// below give a false-alarm rate of 1e-6 for the stated degrees of freedom.
double ChiSquare(const std::vector<std::size_t>& counts, const std::vector<double>& probs, std::size_t n) {
  double chi = 0;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    const double e = probs[k] * static_cast<double>(n);
    chi += (static_cast<double>(counts[k]) - e) * (static_cast<double>(counts[k]) - e) / e;
  }
  return chi;
}
constexpr double kChi2Crit3 = 30.66;   // 3 degrees of freedom
constexpr double kChi2Crit7 = 40.52;   // 7
constexpr double kChi2Crit12 = 50.83;  // 12
constexpr double kChi2Crit15 = 56.49;  // 15

reference::State WithProbabilities(const std::vector<double>& probs, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> phase(0, 2 * M_PI);
  reference::State s;
  for (double p : probs) s.push_back(std::polar(std::sqrt(p), phase(gen)));
  return s;
}

TEST(CpuMeasure, OutcomesFollowBornProbabilities) {
  const std::vector<double> probs = {0.05, 0.1, 0.15, 0.2, 0.1, 0.1, 0.2, 0.1};
  std::mt19937_64 gen(11);
  const reference::State s = WithProbabilities(probs, gen);
  Xoshiro256Rng rng(0x5eed);
  constexpr std::size_t kTrials = 20000;
  std::vector<std::size_t> counts(8, 0);
  SV sv;
  for (std::size_t t = 0; t < kTrials; ++t) {
    Load(sv, s);
    sv.Measure({0, 1, 2}, {0, 1, 2}, &rng);
    counts[sv.classical_bits_[0] + 2 * sv.classical_bits_[1] + 4 * sv.classical_bits_[2]]++;
  }
  EXPECT_LT(ChiSquare(counts, probs, kTrials), kChi2Crit7);
}

TEST(CpuReset, LeavesTheQubitAtZeroWithUnitNormLikeTheDenseReference) {
  std::mt19937_64 gen(77);
  const reference::State s = reference::RandomState(4, gen);
  for (std::size_t q = 0; q < 4; ++q) {
    const std::size_t m = std::size_t{1} << q;
    double p1 = 0;
    for (std::size_t k = 0; k < s.size(); ++k)
      if (k & m) p1 += std::norm(s[k]);
    for (double u : {0.0, p1 * 0.5, p1 * 1.5, kMaxDraw}) {
      u = std::ldexp(std::floor(std::ldexp(u, 52)), -52);
      const bool one = u < p1;
      reference::State expect = Collapse(s, m, one ? m : 0);
      if (one)  // flip |1> back to |0>
        for (std::size_t k = 0; k < s.size(); ++k)
          if (!(k & m)) std::swap(expect[k], expect[k | m]);
      SV sv;
      Load(sv, s);
      Xoshiro256Rng rng(0);
      ForceDraw(rng, u);
      sv.Reset(q, &rng);
      const reference::State got = Read(sv);
      EXPECT_LT(reference::MaxDiff(got, expect), 1e-12) << "q " << q << " u " << u;
      EXPECT_NEAR(Norm(got), 1.0, 1e-12);
      for (std::size_t k = 0; k < s.size(); ++k) {
        if (k & m) {
          EXPECT_EQ(got[k], cplx(0, 0));
        }
      }
    }
  }
}

TEST(CpuReset, CertainOneMovesEveryAmplitudeToItsPartnerUnchanged) {
  // Qubit 1 is 1 with certainty; the other amplitudes carry distinct phases.
  const reference::State s = {0, 0, cplx(0.6, 0), cplx(0, 0.8)};
  Xoshiro256Rng rng(3);
  for (int rep = 0; rep < 10; ++rep) {
    SV sv;
    Load(sv, s);
    sv.Reset(1, &rng);
    EXPECT_LT(reference::MaxDiff(Read(sv), {cplx(0.6, 0), cplx(0, 0.8), 0, 0}), 1e-15);
  }
  // One qubit in |0>: nothing moves.
  SV sv;
  Load(sv, {1, 0});
  sv.Reset(0, &rng);
  EXPECT_EQ(Read(sv), (reference::State{1, 0}));
}

TEST(CpuReset, NeverTakesAnEmptyBranch) {
  // u = 0 and P1 = 0: the |1> branch is empty and must not be taken.
  {
    SV sv;
    Load(sv, {kH, 0, kH, 0});
    Xoshiro256Rng rng(0);
    ForceDraw(rng, 0.0);
    sv.Reset(0, &rng);
    const reference::State got = Read(sv);
    EXPECT_LT(reference::MaxDiff(got, {kH, 0, kH, 0}), 1e-15);
  }
  // Total just below u: the |0> branch is empty.
  {
    SV sv;
    Load(sv, {0, std::sqrt(1 - 0x1p-30)});
    Xoshiro256Rng rng(0);
    ForceDraw(rng, kMaxDraw);
    sv.Reset(0, &rng);
    EXPECT_LT(reference::MaxDiff(Read(sv), {1, 0}), 1e-15);
  }
}

TEST(CpuReset, BranchFollowsBornProbability) {
  // sqrt(.3)|00> + sqrt(.7)|11>: resetting qubit 0 leaves qubit 1 as the
  // outcome. Binomial bound: |count - np| < 4.892 sigma has two-sided
  // false-alarm rate 1e-6.
  Xoshiro256Rng rng(0xabc);
  constexpr std::size_t kTrials = 20000;
  std::size_t ones = 0;
  SV sv;
  for (std::size_t t = 0; t < kTrials; ++t) {
    Load(sv, {std::sqrt(0.3), 0, 0, std::sqrt(0.7)});
    sv.Reset(0, &rng);
    const reference::State got = Read(sv);
    ASSERT_EQ(got[1], cplx(0, 0));
    ASSERT_EQ(got[3], cplx(0, 0));
    ones += std::norm(got[2]) > 0.5;
  }
  const double n = kTrials, p = 0.7;
  EXPECT_LT(std::abs(static_cast<double>(ones) - n * p), 4.892 * std::sqrt(n * p * (1 - p)));
}

TEST(CpuSample, BasisStatesGiveTheSameShotEveryTime) {
  struct Case {
    std::size_t n, basis;
    std::vector<std::size_t> qubits;
    std::vector<bool> shot;
  };
  const Case cases[] = {
      {1, 1, {0}, {true}},  // lanes 2 and 3 of the only block are never drawn
      {2, 1, {1, 0}, {false, true}},
      {2, 2, {1}, {true}},
      {3, 5, {0, 1, 2}, {true, false, true}},
      {4, 12, {3, 3, 0}, {true, true, false}},
      {3, 6, {}, {}},
  };
  Xoshiro256Rng rng(17);
  for (const auto& c : cases) {
    reference::State s(std::size_t{1} << c.n);
    s[c.basis] = 1;
    SV sv;
    Load(sv, s);
    sv.Sample(c.qubits, &rng, 200);
    ASSERT_EQ(sv.samples_.size(), 200u);
    for (const auto& shot : sv.samples_) EXPECT_EQ(shot, c.shot) << "basis " << c.basis;
  }
}

TEST(CpuSample, LeavesAmplitudesUnchangedAndDrawsOncePerShot) {
  std::mt19937_64 gen(8);
  const reference::State s = reference::RandomState(5, gen);
  SV sv;
  Load(sv, s);
  sv.samples_.assign(3, std::vector<bool>(9, true));
  Xoshiro256Rng rng(21), twin(21);
  sv.Sample({4, 0}, &rng, 1000);
  for (int i = 0; i < 1000; ++i) twin.NextDouble();
  EXPECT_EQ(rng.State().s, twin.State().s);
  EXPECT_EQ(Read(sv), s);  // bitwise
  ASSERT_EQ(sv.samples_.size(), 1000u);
  for (const auto& shot : sv.samples_) EXPECT_EQ(shot.size(), 2u);
  sv.Sample({1}, &rng, 10);
  EXPECT_EQ(sv.samples_.size(), 10u);
}

TEST(CpuSample, ZeroDrawSkipsZeroProbabilityStates) {
  SV sv;
  Load(sv, {0, 0, kH, kH});
  Xoshiro256Rng rng(0);
  ForceDraw(rng, 0.0);
  sv.Sample({0, 1}, &rng, 1);
  EXPECT_EQ(sv.samples_[0], (std::vector<bool>{false, true}));
  // An all-zero state has no such state: index 0 is the answer.
  Load(sv, {0, 0, 0, 0});
  sv.Sample({0, 1}, &rng, 5);
  for (const auto& shot : sv.samples_) EXPECT_EQ(shot, (std::vector<bool>{false, false}));
}

TEST(CpuSample, Errors) {
  SV sv;
  Load(sv, {0, 1, 0, 0});
  sv.samples_ = {{true}};
  Xoshiro256Rng rng(4), twin(4);
  try {
    sv.Sample({0}, &rng, 0);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Sample: Wrong number of nb_samples");
  }
  EXPECT_EQ(rng.State().s, twin.State().s);
  EXPECT_EQ(sv.samples_, (std::vector<std::vector<bool>>{{true}}));

  try {
    sv.Sample({0, 2}, &rng, 3);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Index out of range.");
  }
  twin.NextDouble();
  EXPECT_EQ(rng.State().s, twin.State().s);
  ASSERT_EQ(sv.samples_.size(), 3u);
  EXPECT_EQ(sv.samples_[0], (std::vector<bool>{false, true}));  // index 1, most significant bit first
  EXPECT_TRUE(sv.samples_[1].empty());
  EXPECT_EQ(Read(sv), (reference::State{0, 1, 0, 0}));
}

TEST(CpuSample, ShotsFollowBornProbabilities) {
  std::vector<double> probs = {0.02, 0.08, 0.05, 0.05, 0.1, 0.03, 0.07, 0.1,
                               0.04, 0.06, 0.09, 0.01, 0.1, 0.05, 0.1,  0.05};
  std::mt19937_64 gen(99);
  const reference::State s = WithProbabilities(probs, gen);
  SV sv;
  Load(sv, s);
  Xoshiro256Rng rng(0xfeed);
  constexpr std::size_t kShots = 100000;

  sv.Sample({0, 1, 2, 3}, &rng, kShots);
  std::vector<std::size_t> counts(16, 0);
  for (const auto& shot : sv.samples_) counts[shot[0] + 2 * shot[1] + 4 * shot[2] + 8 * shot[3]]++;
  EXPECT_LT(ChiSquare(counts, probs, kShots), kChi2Crit15);

  // Marginal of qubits (3, 1), listed in that order.
  sv.Sample({3, 1}, &rng, kShots);
  std::vector<double> marginal(4, 0);
  for (std::size_t k = 0; k < 16; ++k) marginal[((k >> 3) & 1) + 2 * ((k >> 1) & 1)] += probs[k];
  std::vector<std::size_t> mcounts(4, 0);
  for (const auto& shot : sv.samples_) mcounts[shot[0] + 2 * shot[1]]++;
  EXPECT_LT(ChiSquare(mcounts, marginal, kShots), kChi2Crit3);
}

// Binomial bound: |count - np| < 4.892 sigma has two-sided false-alarm rate 1e-6.
void ExpectBinomial(std::size_t hits, std::size_t n, double p) {
  const double nn = static_cast<double>(n);
  EXPECT_LT(std::abs(static_cast<double>(hits) - nn * p), 4.892 * std::sqrt(nn * p * (1 - p)));
}

// A state that lost norm (a non-unitary operation) measures and resets with
// the probabilities relative to its norm, and leaves normalised.
TEST(CpuMeasure, UnnormalisedStatesGiveBornOutcomesAndLeaveNormalised) {
  Xoshiro256Rng rng(0x0dd);
  constexpr std::size_t kTrials = 20000;
  std::size_t ones = 0, reset_ones = 0;
  SV sv;
  for (std::size_t t = 0; t < kTrials; ++t) {
    Load(sv, {0.5 * kH, 0.5 * kH});  // H then diag(1/2, 1/2): norm 1/4
    sv.Measure({0}, {0}, &rng);
    ones += sv.classical_bits_[0];
    ASSERT_NEAR(Norm(Read(sv)), 1.0, 1e-12);
    Load(sv, {0.5 * std::sqrt(0.3), 0, 0, 0.5 * std::sqrt(0.7)});
    sv.Reset(0, &rng);
    const reference::State got = Read(sv);
    ASSERT_NEAR(Norm(got), 1.0, 1e-12);
    reset_ones += std::norm(got[2]) > 0.5;
  }
  ExpectBinomial(ones, kTrials, 0.5);
  ExpectBinomial(reset_ones, kTrials, 0.7);
}

// Shots drawn from sorted uniforms in one pass, on a state of several
// reduction chunks (16 qubits: four), unnormalised, with bins that straddle
// chunk boundaries: many shots at once, and a few per call (the path of a
// handful of targets). Pearson chi-square, 12 degrees of freedom.
TEST(CpuSample, SortedDrawsAcrossChunksFollowBornProbabilities) {
  constexpr std::size_t kN = 16, kBins = 13;
  std::mt19937_64 gen(31);
  std::uniform_real_distribution<double> w(0.0, 1.0);
  reference::State s(std::size_t{1} << kN);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::polar(2.0 * w(gen) * (i % 997 == 0 ? 30.0 : 1.0), w(gen));
  auto bin = [&](std::size_t i) { return i * kBins / s.size(); };
  std::vector<double> probs(kBins, 0.0);
  const double total = Norm(s);
  for (std::size_t i = 0; i < s.size(); ++i) probs[bin(i)] += std::norm(s[i]) / total;
  SV sv;
  Load(sv, s);
  Xoshiro256Rng rng(0xd1ce);

  std::vector<std::size_t> counts(kBins, 0);
  for (const auto& [i, c] : sv.SampleIndices(&rng, 200000)) {
    ASSERT_GT(std::norm(s[i]), 0.0);
    counts[bin(i)] += c;
  }
  EXPECT_LT(ChiSquare(counts, probs, 200000), kChi2Crit12);

  counts.assign(kBins, 0);
  for (int call = 0; call < 4000; ++call) {
    std::size_t shots = 0;
    for (const auto& [i, c] : sv.SampleIndices(&rng, 5)) {
      counts[bin(i)] += c;
      shots += c;
    }
    ASSERT_EQ(shots, 5u);
  }
  EXPECT_LT(ChiSquare(counts, probs, 20000), kChi2Crit12);
}

// Only the first and last amplitudes are non-zero: every chunk in between
// has zero width and no shot may land there.
TEST(CpuSample, ShotsSkipChunksOfZeroProbability) {
  reference::State s(std::size_t{1} << 16);
  s.front() = std::sqrt(0.3);
  s.back() = cplx(0, std::sqrt(0.7));
  SV sv;
  Load(sv, s);
  Xoshiro256Rng rng(77);
  const auto drawn = sv.SampleIndices(&rng, 100000);
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[0].first, 0u);
  EXPECT_EQ(drawn[1].first, s.size() - 1);
  EXPECT_EQ(drawn[0].second + drawn[1].second, 100000u);
  ExpectBinomial(drawn[0].second, 100000, 0.3);
}

}  // namespace

namespace {

// Small states draw from a table of running probabilities. At the largest
// such size (12 qubits) and one past it (the sorted path), on an
// unnormalised state with every third amplitude zero: shots follow the Born
// probabilities (Pearson chi-square, 12 degrees of freedom) and never land
// on a zero amplitude; the largest draw takes the last non-zero index.
TEST(CpuSample, TableAndSortedDrawsAgreeWithBornProbabilities) {
  constexpr std::size_t kBins = 13, kShots = 200000;
  for (std::size_t n : {std::size_t{3}, std::size_t{12}, std::size_t{13}}) {
    std::mt19937_64 gen(40 + n);
    std::uniform_real_distribution<double> w(0.0, 1.0);
    reference::State s(std::size_t{1} << n);
    for (std::size_t i = 0; i < s.size(); ++i)
      if (i % 3 != 2 && i + 2 < s.size()) s[i] = std::polar(3.0 * w(gen), 6.0 * w(gen));
    auto bin = [&](std::size_t i) { return i * kBins / s.size(); };
    std::vector<double> probs(kBins, 0.0);
    const double total = Norm(s);
    for (std::size_t i = 0; i < s.size(); ++i) probs[bin(i)] += std::norm(s[i]) / total;
    SV sv;
    Load(sv, s);
    Xoshiro256Rng rng(0xab + n);
    std::vector<std::size_t> counts(kBins, 0);
    std::size_t shots = 0;
    for (const auto& [i, c] : sv.SampleIndices(&rng, kShots)) {
      ASSERT_GT(std::norm(s[i]), 0.0) << n << " qubits, index " << i;
      counts[bin(i)] += c;
      shots += c;
    }
    EXPECT_EQ(shots, kShots);
    if (n > 3) {
      EXPECT_LT(ChiSquare(counts, probs, kShots), kChi2Crit12) << n << " qubits";
    }

    std::size_t last = s.size() - 1;
    while (std::norm(s[last]) == 0.0) --last;
    ForceDraw(rng, kMaxDraw);
    const auto top = sv.SampleIndices(&rng, 1);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].first, last) << n << " qubits";
  }
}

// <P> against the textbook <psi|P|psi>, P applied factor by factor, on
// words that move lanes (X or Y on qubits 0 and 1) in each of the four ways,
// move blocks, or both, with an even and an odd number of Y, and sign lanes
// and blocks by Z. Enough blocks for the sum to come in several chunks.
TEST(CpuPauli, ExpectationsMatchTheDenseReference) {
  std::mt19937_64 rng(51);
  const std::size_t n = 15;
  const auto s = reference::RandomState(n, rng);
  SV sv;
  Load(sv, s);
  const cplx i1(0.0, 1.0);
  const reference::Mat2 kX{0.0, 1.0, 1.0, 0.0}, kY{0.0, -i1, i1, 0.0}, kZ{1.0, 0.0, 0.0, -1.0};
  const char* words[] = {"Z",
                         "ZZ",
                         "IIIIZ",
                         "X",
                         "IX",
                         "XX",
                         "Y",
                         "IY",
                         "YY",
                         "XY",
                         "YIIIIIIIIIIIIIX",
                         "IIIIIIIIX",
                         "ZYIIXIIIIIIZIYI",
                         "XZYZXZYZXZYZXZY",
                         "IIYIIIIIIIIIIIZ"};
  for (const char* word : words) {
    std::uint64_t x = 0, z = 0;
    auto applied = s;
    for (std::size_t q = 0; word[q]; ++q) {
      const char c = word[q];
      if (c == 'I') continue;
      if (c != 'Z') x |= std::uint64_t{1} << q;
      if (c != 'X') z |= std::uint64_t{1} << q;
      reference::Apply1(applied, c == 'X' ? kX : c == 'Y' ? kY : kZ, q);
    }
    cplx want = 0.0;
    for (std::size_t k = 0; k < s.size(); ++k) want += std::conj(s[k]) * applied[k];
    EXPECT_NEAR(orbitra::PauliExpectation(sv, x, z), want.real(), 1e-12) << word;
  }
}

}  // namespace
