#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <vector>

#include "backend/NoiseSite.h"
#include "impl/state/StateVector.h"
#include "reference/DenseReference.h"
#include "support/rng/Xoshiro256Rng.h"

namespace {

using reference::cplx;
using SV = orbitra::StateVector<double, orbitra::Backend::CPU>;

void Load(SV& sv, const reference::State& s) {
  sv.Resize(0);
  sv.ImportAmplitudes(static_cast<std::size_t>(std::countr_zero(s.size())), s.data());
}

reference::State Read(const SV& sv) {
  reference::State s(sv.dim_);
  sv.ExportAmplitudes(s.data());
  return s;
}

TEST(NoiseChannels, ReducedDensityMatrixMatchesThePlainSum) {
  std::mt19937_64 rng(11);
  struct Case {
    std::size_t n;
    std::vector<std::size_t> qubits;
  };
  const Case cases[] = {{1, {0}}, {2, {1}},    {2, {1, 0}},    {7, {0}},
                        {7, {5}}, {7, {1, 4}}, {7, {6, 0, 3}}, {7, {2, 3, 1}}};
  for (const auto& c : cases) {
    const auto s = reference::RandomState(c.n, rng);
    SV sv;
    Load(sv, s);
    const auto got = sv.ReducedDensityMatrix(c.qubits);
    const auto want = reference::PartialTrace(s, c.qubits);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LT(std::abs(got[i] - want[i]), 1e-13) << c.n << " " << i;
  }
}

TEST(NoiseChannels, ReducedDensityMatrixRefusesQubitsOutsideTheState) {
  SV sv;
  sv.Resize(3);
  EXPECT_THROW(sv.ReducedDensityMatrix({3}), std::out_of_range);
  EXPECT_THROW(sv.ReducedDensityMatrix({64}), std::out_of_range);
  EXPECT_THROW(sv.ReducedDensityMatrix({0, 1, 2, 0}), std::invalid_argument);
}

TEST(NoiseChannels, ApplyMatrixTakesAnyMatrixWithControls) {
  std::mt19937_64 rng(12);
  struct Case {
    std::vector<std::size_t> targets, controls;
  };
  const Case cases[] = {{{0}, {}},     {{6}, {}},       {{3}, {0, 5}},    {{1, 4}, {}},
                        {{4, 1}, {6}}, {{0, 6, 2}, {}}, {{5, 0, 3}, {1}}, {{2, 3, 4, 5}, {}}};
  for (const auto& c : cases) {
    auto s = reference::RandomState(7, rng);
    const auto m = reference::RandomMatrix(std::size_t{1} << c.targets.size(), rng);  // not unitary
    SV sv;
    Load(sv, s);
    sv.ApplyMatrix(c.targets, m, c.controls);
    reference::ApplyK(s, m, c.targets, c.controls);
    EXPECT_LT(reference::MaxDiff(Read(sv), s), 1e-12);
  }
}

TEST(NoiseChannels, SnapshotRestoresTheSavedAmplitudes) {
  std::mt19937_64 rng(13);
  const auto s = reference::RandomState(6, rng);
  SV sv;
  Load(sv, s);
  EXPECT_THROW(sv.LoadSnapshot(), std::logic_error);
  sv.SaveSnapshot();
  for (int k = 0; k < 3; ++k) {
    sv.ApplyMatrix({2}, reference::RandomUnitary(2, rng));
    ASSERT_GT(reference::MaxDiff(Read(sv), s), 1e-3);
    sv.LoadSnapshot();
    EXPECT_EQ(Read(sv), s);
  }
  sv.Resize(7);
  EXPECT_THROW(sv.LoadSnapshot(), std::logic_error);
  sv.Resize(0);
  EXPECT_FALSE(sv.HasSnapshot());
}

// A draw the next NextDouble() returns: the generator's first output is
// s0 + s3 of its state.
void ForceDraw(orbitra::Xoshiro256Rng& rng, double u) {
  const auto r = static_cast<std::uint64_t>(std::ldexp(u, 52)) << 12;
  rng.State().s = {r, 0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0};
}

// Amplitude damping with gamma on qubit 1 of a random state: the weight of
// K1 is gamma * P(qubit 1 = 1); a draw below 1 - that takes K0.
TEST(NoiseChannels, KrausOperatorsAreDrawnByTheirWeightAndRenormalised) {
  std::mt19937_64 rng(14);
  const auto s = reference::RandomState(4, rng);
  const double gamma = 0.35;
  orbitra::NoiseSite site;
  site.qubits = {1};
  site.ops = {{1.0, 0.0, 0.0, std::sqrt(1 - gamma)}, {0.0, std::sqrt(gamma), 0.0, 0.0}};
  double p1 = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((i >> 1) & 1) p1 += std::norm(s[i]);
  const double w1 = gamma * p1, w0 = 1.0 - w1;
  orbitra::Xoshiro256Rng draw(1);
  for (const auto& [u, k] : {std::pair{std::floor((w0 - 1e-6) * 0x1p52) / 0x1p52, 0},
                             std::pair{std::ceil((w0 + 1e-6) * 0x1p52) / 0x1p52, 1}}) {
    SV sv;
    Load(sv, s);
    ForceDraw(draw, u);
    orbitra::ApplyNoiseSite(site, sv, draw);
    auto want = s;
    reference::ApplyK(want, site.ops[static_cast<std::size_t>(k)], {1});
    for (auto& a : want) a /= std::sqrt(k == 0 ? w0 : w1);
    EXPECT_LT(reference::MaxDiff(Read(sv), want), 1e-12) << "operator " << k;
  }
}

TEST(NoiseChannels, AMixtureDrawsByProbabilityAndSkipsTheIdentity) {
  std::mt19937_64 rng(15);
  const auto s = reference::RandomState(3, rng);
  orbitra::NoiseSite site;
  site.qubits = {2};
  site.mixture = true;
  site.ops = {{1.0, 0.0, 0.0, 1.0}, {0.0, 1.0, 1.0, 0.0}};
  site.probabilities = {0.75, 0.25};
  site.identity = {true, false};
  orbitra::Xoshiro256Rng draw(1);
  SV sv;
  Load(sv, s);
  ForceDraw(draw, 0.74);
  orbitra::ApplyNoiseSite(site, sv, draw);
  EXPECT_EQ(Read(sv), s);
  ForceDraw(draw, 0.76);
  orbitra::ApplyNoiseSite(site, sv, draw);
  auto want = s;
  reference::ApplyK(want, site.ops[1], {2});
  EXPECT_LT(reference::MaxDiff(Read(sv), want), 1e-15);
}

}  // namespace
