#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <vector>

#include "backend/NoiseSite.h"
#include "backend/ScaledUnitaries.h"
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
  // One qubit in a block's lanes and across blocks, and over several
  // chunks of the partial sums (15 qubits).
  const Case cases[] = {{1, {0}}, {2, {1}},    {2, {1, 0}},    {7, {0}},       {7, {1}},  {7, {2}},
                        {7, {5}}, {7, {1, 4}}, {7, {6, 0, 3}}, {7, {2, 3, 1}}, {15, {3}}, {15, {14}}};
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

// Channels written as their Kraus operators only, as a host that does not
// mark them a mixture hands them over: those whose operators are scaled
// unitaries are read as one, with p_i the square of each scale; the others
// (and the case only a relative test tells apart: damping with a rate far
// below any absolute tolerance) are not.
TEST(NoiseChannels, ScaledUnitaryOperatorsAreReadAsAMixture) {
  using M = orbitra::NoiseSite::Matrix;
  const cplx i1(0.0, 1.0);
  auto pauli = [&](double s) -> std::vector<M> {
    return {{s, 0, 0, s}, {0, s, s, 0}, {0, -i1 * s, i1 * s, 0}, {s, 0, 0, -s}};
  };
  auto depolarizing = [&](double p) {
    auto ops = pauli(std::sqrt(p / 3));
    ops[0] = {std::sqrt(1 - p), 0, 0, std::sqrt(1 - p)};
    return ops;
  };
  auto damping = [](double g) -> std::vector<M> { return {{1, 0, 0, std::sqrt(1 - g)}, {0, std::sqrt(g), 0, 0}}; };
  auto dephasing = [](double l) -> std::vector<M> { return {{1, 0, 0, std::sqrt(1 - l)}, {0, 0, 0, std::sqrt(l)}}; };
  // X on bit 0 times Z on bit 1, at probability 0.3, else the identity.
  M xz(16), id2(16);
  for (std::size_t r = 0; r < 4; ++r) {
    xz[r * 4 + (r ^ 1)] = std::sqrt(0.3) * ((r >> 1) & 1 ? -1.0 : 1.0);
    id2[r * 4 + r] = std::sqrt(0.7);
  }
  struct Case {
    const char* name;
    std::vector<M> ops;
    std::size_t dim;
    std::vector<double> probabilities;  // empty: not a mixture
  };
  const Case cases[] = {
      {"depolarizing 0", depolarizing(0), 2, {1, 0, 0, 0}},
      {"depolarizing 1e-12", depolarizing(1e-12), 2, {1 - 1e-12, 1e-12 / 3, 1e-12 / 3, 1e-12 / 3}},
      {"depolarizing 0.3", depolarizing(0.3), 2, {0.7, 0.1, 0.1, 0.1}},
      {"bit flip 0.2", {{std::sqrt(0.8), 0, 0, std::sqrt(0.8)}, {0, std::sqrt(0.2), std::sqrt(0.2), 0}}, 2, {0.8, 0.2}},
      {"two-qubit Pauli", {id2, xz}, 4, {0.7, 0.3}},
      {"amplitude damping 0.3", damping(0.3), 2, {}},
      {"amplitude damping 1e-12", damping(1e-12), 2, {}},
      {"phase damping 0.5", dephasing(0.5), 2, {}},
      {"only zero operators", {M(4), M(4)}, 2, {}},
  };
  for (const auto& c : cases) {
    const auto got = orbitra::AsScaledUnitaries(c.ops, c.dim, 1e-10);
    ASSERT_EQ(got.has_value(), !c.probabilities.empty()) << c.name;
    if (!got) continue;
    ASSERT_EQ(got->probabilities.size(), c.ops.size()) << c.name;
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      const double p = got->probabilities[i];
      EXPECT_NEAR(p, c.probabilities[i], 1e-15) << c.name << " operator " << i;
      const M& u = got->unitaries[i];
      // sqrt(p) U is the operator, and U is unitary (the identity where p is 0).
      for (std::size_t r = 0; r < c.dim; ++r)
        for (std::size_t col = 0; col < c.dim; ++col) {
          cplx s = 0.0;
          for (std::size_t k = 0; k < c.dim; ++k) s += u[r * c.dim + k] * std::conj(u[col * c.dim + k]);
          EXPECT_LT(std::abs(s - (r == col ? 1.0 : 0.0)), 1e-12) << c.name << " operator " << i;
          if (p > 0) {
            EXPECT_LT(std::abs(std::sqrt(p) * u[r * c.dim + col] - c.ops[i][r * c.dim + col]), 1e-15);
          }
        }
    }
  }
}

}  // namespace
