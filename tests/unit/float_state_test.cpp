#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "gates/Engine.h"
#include "impl/gates/RunOps32.h"
#include "impl/plan/FlushPlan.h"
#include "impl/plan/GateFusion.h"
#include "impl/state/CpuParityExpectation.h"
#include "reference/DenseReference.h"
#include "support/rng/Xoshiro256Rng.h"

// The single-precision CPU state: eight lanes per block (qubits 0 to 2 in a
// block), checked against the plain dense reference at float tolerance.
namespace {

using orbitra::Backend;
using reference::cplx;
using SV = orbitra::StateVector<float, Backend::CPU>;

// Float amplitudes carry about 6e-8 relative rounding per operation; sums of
// up to 32 products per output stay far inside this.
constexpr double kTol = 2e-6;

void Load(SV& sv, const reference::State& s) {
  std::vector<std::complex<float>> f(s.begin(), s.end());
  sv.Resize(0);
  sv.ImportAmplitudes(static_cast<std::size_t>(std::countr_zero(s.size())), f.data());
}

reference::State Read(const SV& sv) {
  std::vector<std::complex<float>> f(sv.dim_);
  sv.ExportAmplitudes(f.data());
  return {f.begin(), f.end()};
}

// Block i >> 3, lane i & 7: what the kernels and the reference must agree on.
TEST(FloatState, AmplitudesLiveEightToABlock) {
  SV sv;
  sv.Resize(5);
  EXPECT_EQ(sv.data_.size(), 4u);
  for (std::size_t i = 0; i < 32; ++i) {
    sv.BlockData()[i >> 3].re[i & 7] = static_cast<float>(i);
    sv.BlockData()[i >> 3].im[i & 7] = -static_cast<float>(i);
  }
  const auto s = Read(sv);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(s[i], cplx(double(i), -double(i)));
  // Eight bytes per amplitude, what the memory budget is asked for.
  SV large;
  large.Resize(20);
  EXPECT_EQ(large.data_.size() * sizeof(orbitra::FloatBlock), std::size_t{8} << 20);
  // Growing keeps the amplitudes and puts the new qubits in |0>.
  SV small;
  small.Resize(1);
  EXPECT_EQ(small.data_.size(), 1u);
  small.Resize(4);
  const auto grown = Read(small);
  EXPECT_EQ(grown[0], cplx(1.0));
  for (std::size_t i = 1; i < 16; ++i) EXPECT_EQ(grown[i], cplx(0.0));
}

// Targets in the lanes, at block level and across both, from one qubit to
// past the compiled width (scalar); controls in either place.
TEST(FloatState, ApplyMatrixMatchesTheReference) {
  std::mt19937_64 rng(31);
  struct Case {
    std::size_t n;
    std::vector<std::size_t> targets, controls;
  };
  const Case cases[] = {{1, {0}, {}},
                        {3, {2}, {}},
                        {3, {1, 0}, {2}},
                        {8, {0}, {}},
                        {8, {1}, {}},
                        {8, {2}, {}},
                        {8, {5}, {}},
                        {8, {0, 2}, {}},
                        {8, {2, 1, 0}, {}},
                        {8, {7, 3}, {}},
                        {8, {3, 0}, {}},
                        {8, {6, 2, 0}, {}},
                        {8, {4, 1, 6, 3}, {}},
                        {8, {0, 1, 2, 3, 4}, {}},
                        {9, {3, 4, 5, 6, 8}, {}},
                        {9, {8, 0, 5, 2, 6}, {}},
                        {9, {0, 1, 2, 3, 4, 5}, {}},
                        {8, {3}, {0, 6}},
                        {8, {1, 5}, {7}}};
  for (const auto& c : cases) {
    auto s = reference::RandomState(c.n, rng);
    const auto m = reference::RandomUnitary(std::size_t{1} << c.targets.size(), rng);
    SV sv;
    Load(sv, s);
    sv.ApplyMatrix(c.targets, m, c.controls);
    reference::ApplyK(s, m, c.targets, c.controls);
    EXPECT_LT(reference::MaxDiff(Read(sv), s), kTol) << c.n << " qubits, first target " << c.targets[0];
  }
}

// The gate library's engine: single and paired qubits, controls packed into
// one product where they fit and scalar where not.
TEST(FloatState, EngineGatesMatchTheReference) {
  std::mt19937_64 rng(32);
  using E1 = orbitra::Engine1Q<float, Backend::CPU>;
  using E2 = orbitra::Engine2Q<float, Backend::CPU>;
  const std::size_t n = 8;
  for (std::size_t t = 0; t < n; ++t) {
    auto s = reference::RandomState(n, rng);
    const auto u = reference::RandomUnitary(2, rng);
    orbitra::EngineMatrix<float, 1, Backend::CPU> m;
    m.Set({std::complex<float>(u[0]), std::complex<float>(u[1]), std::complex<float>(u[2]), std::complex<float>(u[3])});
    SV sv;
    Load(sv, s);
    E1::Apply(m, orbitra::Kernel1Q::Generic, sv, t);
    reference::Apply1(s, u, t);
    EXPECT_LT(reference::MaxDiff(Read(sv), s), kTol) << "target " << t;
  }
  const std::array<std::array<std::size_t, 2>, 6> pairs{{{0, 1}, {2, 0}, {1, 5}, {6, 2}, {3, 7}, {7, 4}}};
  for (const auto& [q0, q1] : pairs) {
    auto s = reference::RandomState(n, rng);
    const auto u = reference::RandomUnitary(4, rng);
    std::array<std::complex<float>, 16> rows;
    for (std::size_t i = 0; i < 16; ++i) rows[i] = std::complex<float>(u[i]);
    orbitra::EngineMatrix<float, 2, Backend::CPU> m;
    m.Set(rows);
    SV sv;
    Load(sv, s);
    E2::Apply(m, orbitra::Kernel2Q::Generic, sv, q0, q1);
    // The reference takes the matrix as rounded to float, like the engine.
    reference::Mat4 rounded(rows.begin(), rows.end());
    reference::Apply2(s, rounded, q0, q1);
    EXPECT_LT(reference::MaxDiff(Read(sv), s), kTol) << q0 << "," << q1;
  }
  struct Controlled {
    std::vector<int> qubits;  // controls..., target
  };
  const Controlled controlled[] = {{{0, 1}}, {{5, 2}}, {{2, 6}}, {{1, 7, 0}}, {{0, 1, 2, 3, 4, 5}}};
  for (const auto& c : controlled) {
    auto s = reference::RandomState(n, rng);
    const auto u = reference::RandomUnitary(2, rng);
    orbitra::EngineMatrix<float, 1, Backend::CPU> m;
    m.Set({std::complex<float>(u[0]), std::complex<float>(u[1]), std::complex<float>(u[2]), std::complex<float>(u[3])});
    SV sv;
    Load(sv, s);
    E1::Control(m, orbitra::Kernel1Q::Generic, sv, c.qubits);
    std::vector<std::size_t> controls(c.qubits.begin(), c.qubits.end() - 1);
    reference::Apply1(s, u, static_cast<std::size_t>(c.qubits.back()), controls);
    EXPECT_LT(reference::MaxDiff(Read(sv), s), kTol) << c.qubits.size() << " qubits";
  }
}

// A flush of random gates fused into products, diagonals and phase masks,
// on a state above the chunk size, so runs of them go chunk by chunk.
TEST(FloatState, FusedFlushMatchesTheReference) {
  std::mt19937_64 rng(33);
  const std::size_t n = 18;
  std::uniform_int_distribution<std::size_t> qubit(0, n - 1);
  std::vector<orbitra::FusionGate> gates;
  auto s = reference::RandomState(n, rng);
  const reference::State start = s;
  const orbitra::FusionLimits limits;
  for (int g = 0; g < 60; ++g) {
    const std::size_t a = qubit(rng), b = (a + 1 + qubit(rng) % (n - 1)) % n;
    switch (g % 4) {
      case 0: {
        const auto u = reference::RandomUnitary(2, rng);
        gates.push_back(orbitra::ApplicationGate(u, {}, &a, 1, limits));
        reference::ApplyK(s, u, {a});
        break;
      }
      case 1: {
        const auto u = reference::RandomUnitary(4, rng);
        const std::size_t t[2] = {a, b};
        gates.push_back(orbitra::ApplicationGate(u, {}, t, 2, limits));
        reference::ApplyK(s, u, {a, b});
        break;
      }
      case 2: {
        const std::vector<cplx> cz{1.0, 0.0, 0.0, std::polar(1.0, 0.3 * g)};
        gates.push_back(orbitra::ApplicationGate(cz, {b}, &a, 1, limits));
        reference::ApplyK(s, cz, {a}, {b});
        break;
      }
      default: {
        const std::vector<cplx> rz{std::polar(1.0, -0.1 * g), 0.0, 0.0, std::polar(1.0, 0.1 * g)};
        gates.push_back(orbitra::ApplicationGate(rz, {}, &a, 1, limits));
        reference::ApplyK(s, rz, {a});
      }
    }
  }
  SV sv;
  Load(sv, start);
  std::size_t singles = 0;
  const double passes = orbitra::RunOps32(orbitra::FuseGates(gates, limits), gates, sv.BlockData(), sv.data_.size(), 16,
                                          [&](std::size_t) { ++singles; });
  EXPECT_EQ(singles, 0u);
  EXPECT_LT(passes, 60.0);
  // Sixty gates of float rounding each.
  EXPECT_LT(reference::MaxDiff(Read(sv), s), 2e-5);
}

// Layers of rotations between rounds of CX and CZ, as the layered
// benchmark has them, planned as rotation passes and windowed diagonals.
// Lane passes that rotate qubit 2 pair the halves of a block; with qubit 2
// left idle they move whole blocks, each lane operation inside its half.
TEST(FloatState, RotationPassesMatchTheReference) {
  std::mt19937_64 rng(37);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  const std::size_t n = 18;
  const double h = 1.0 / std::sqrt(2.0);
  for (const std::size_t idle : {n, std::size_t{2}}) {
    std::vector<orbitra::FusionGate> gates;
    std::vector<std::pair<std::vector<cplx>, std::vector<std::size_t>>> applied;  // matrix; target, control
    orbitra::FlushOptions options;
    options.limits.rotation = 3;
    auto add = [&](std::vector<cplx> m, std::size_t t, std::vector<std::size_t> controls) {
      if (t == idle || (!controls.empty() && controls[0] == idle)) return;
      gates.push_back(orbitra::ApplicationGate(m, controls, &t, 1, options.limits));
      applied.push_back({std::move(m), controls});
      applied.back().second.insert(applied.back().second.begin(), t);
    };
    for (std::size_t layer = 0; layer < 4; ++layer) {
      for (std::size_t i = 0; i < n; ++i) {
        const double a = angle(rng) / 2, b = angle(rng) / 2, c = angle(rng) / 2;
        add({h, h, h, -h}, i, {});
        add({std::cos(a), cplx(0, -std::sin(a)), cplx(0, -std::sin(a)), std::cos(a)}, i, {});
        add({std::cos(b), -std::sin(b), std::sin(b), std::cos(b)}, i, {});
        add({std::polar(1.0, -c), 0.0, 0.0, std::polar(1.0, c)}, i, {});
      }
      for (std::size_t i = layer % 2; i + 1 < n; i += 2) add({0.0, 1.0, 1.0, 0.0}, i + 1, {i});
      for (std::size_t i = 1 - layer % 2; i + 1 < n; i += 2) add({1.0, 0.0, 0.0, -1.0}, i + 1, {i});
    }
    const auto ops = orbitra::PlanOps(gates, n, options);
    std::size_t windows = 0, narrow = 0, wide_lanes = 0, wide = 0;
    for (const auto& op : ops) {
      windows += op.kind == orbitra::FusedOp::Kind::Windows;
      if (op.kind != orbitra::FusedOp::Kind::Rotations) continue;
      const bool halves = op.rotation.k > 0 && op.rotation.pos[0] == 0;
      narrow += halves;
      wide += !halves;
      wide_lanes += !halves && op.rotation.lanes;
    }
    ASSERT_GT(windows, 0u);
    ASSERT_GT(wide, 0u);
    if (idle == 2)
      ASSERT_GT(wide_lanes, 0u);
    else
      ASSERT_GT(narrow, 0u);

    auto s = reference::RandomState(n, rng);
    SV sv;
    Load(sv, s);
    for (const auto& [m, qubits] : applied)
      reference::ApplyK(s, m, {qubits[0]}, std::vector<std::size_t>(qubits.begin() + 1, qubits.end()));
    std::size_t singles = 0;
    orbitra::RunOps32(ops, gates, sv.BlockData(), sv.data_.size(), 16, [&](std::size_t) { ++singles; });
    EXPECT_EQ(singles, 0u);
    EXPECT_LT(reference::MaxDiff(Read(sv), s), 2e-5) << "idle qubit " << idle;
  }
}

TEST(FloatState, DiagonalsAndPhaseMasksMatchTheReference) {
  std::mt19937_64 rng(34);
  const std::size_t n = 7;
  const std::vector<std::vector<std::size_t>> supports{{0}, {2, 5}, {6, 1, 3}, {4}, {0, 1, 2, 3, 4}};
  for (const auto& q : supports) {
    auto s = reference::RandomState(n, rng);
    const auto start = s;
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    std::vector<cplx> diag(std::size_t{1} << q.size());
    for (auto& e : diag) e = std::polar(1.0, angle(rng));
    SV sv;
    Load(sv, s);
    orbitra::kernels::SweepDiagonal32(orbitra::kernels::DiagonalKQ32(q, diag), sv.BlockData(), sv.data_.size());
    std::vector<cplx> full(diag.size() * diag.size(), 0.0);
    for (std::size_t i = 0; i < diag.size(); ++i) full[i * diag.size() + i] = diag[i];
    reference::ApplyK(s, full, q);
    EXPECT_LT(reference::MaxDiff(Read(sv), s), kTol) << q.size() << " qubits";
    // The same chunk by chunk, as a cache-blocked run applies it: each chunk
    // of four blocks finds its factors by its place in the state.
    const auto whole = Read(sv);
    Load(sv, start);
    const orbitra::kernels::DiagonalKQ32 k(q, diag);
    for (std::size_t first = 0; first < sv.data_.size(); first += 4)
      orbitra::kernels::SweepDiagonal32(k, sv.BlockData() + first, 4, first);
    EXPECT_EQ(Read(sv), whole);

    // The phase of the all-ones state of the same qubits.
    auto t = reference::RandomState(n, rng);
    const auto t0 = t;
    Load(sv, t);
    std::size_t mask = 0;
    for (std::size_t b : q) mask |= std::size_t{1} << b;
    orbitra::kernels::SweepPhaseMask32(mask, diag.back(), sv.BlockData(), sv.data_.size());
    for (std::size_t i = 0; i < t.size(); ++i)
      if ((i & mask) == mask) t[i] *= diag.back();
    EXPECT_LT(reference::MaxDiff(Read(sv), t), kTol) << "mask " << mask;
    const auto masked = Read(sv);
    Load(sv, t0);
    for (std::size_t first = 0; first < sv.data_.size(); first += 4)
      orbitra::kernels::SweepPhaseMask32(mask, diag.back(), sv.BlockData() + first, 4, first);
    EXPECT_EQ(Read(sv), masked) << "mask " << mask << " chunk by chunk";
  }
}

// Expectations and reduced density matrices summed in double from float
// amplitudes: within float rounding of the amplitudes, not of the sums.
TEST(FloatState, ExpectationsAndDensityMatricesMatchTheReference) {
  std::mt19937_64 rng(35);
  const std::size_t n = 9;
  const auto s = reference::RandomState(n, rng);
  SV sv;
  Load(sv, s);
  const std::array<std::array<std::uint64_t, 2>, 5> terms{
      {{0b1, 0b0}, {0b101, 0b101}, {0b0, 0b110000100}, {0b100001010, 0b11}, {0b111111111, 0b10}}};
  for (const auto& [x, z] : terms) {
    // i^nY sum_j (-1)^popcount(j & z) conj(a_{j ^ x}) a_j
    cplx sum = 0.0;
    for (std::size_t j = 0; j < s.size(); ++j)
      sum += ((std::popcount(j & z) & 1) ? -1.0 : 1.0) * std::conj(s[j ^ x]) * s[j];
    cplx phase = 1.0;
    for (int k = 0; k < std::popcount(x & z); ++k) phase *= cplx(0.0, 1.0);
    EXPECT_NEAR(orbitra::PauliExpectation(sv, x, z), (phase * sum).real(), 1e-6) << x << " " << z;
  }
  double parity = 0.0;
  for (std::size_t j = 0; j < s.size(); ++j)
    parity += ((std::popcount(j & 0b100100101u) & 1) ? -1.0 : 1.0) * std::norm(s[j]);
  EXPECT_NEAR(orbitra::ParityExpectation(sv, {0, 2, 5, 8}), parity, 1e-6);
  for (const auto& q : std::vector<std::vector<std::size_t>>{{1}, {7, 2}, {0, 5, 3}}) {
    const auto got = sv.ReducedDensityMatrix(q);
    const auto want = reference::PartialTrace(s, q);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LT(std::abs(cplx(got[i]) - want[i]), 1e-6);
  }
}

// Measurement collapses onto the drawn outcome and renormalises; reset
// moves a |1> branch onto |0>, in the lanes and at block level.
TEST(FloatState, MeasureAndResetCollapseAndRenormalise) {
  std::mt19937_64 rng(36);
  for (std::size_t q : {1u, 2u, 5u}) {
    const auto s = reference::RandomState(6, rng);
    SV sv;
    Load(sv, s);
    sv.classical_bits_.assign(6, false);
    orbitra::Xoshiro256Rng draw(7 + q);
    sv.Measure({static_cast<long>(q)}, {0}, &draw);
    const bool one = sv.classical_bits_[0];
    const auto got = Read(sv);
    double p = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (((i >> q) & 1) == one) p += std::norm(s[i]);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const cplx want = ((i >> q) & 1) == one ? s[i] / std::sqrt(p) : 0.0;
      EXPECT_LT(std::abs(got[i] - want), kTol) << q << " " << i;
    }
    sv.Reset(q, &draw);
    const auto after = Read(sv);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const cplx want = ((i >> q) & 1) ? 0.0 : got[i | (std::size_t{1} << q)] + got[i];
      EXPECT_LT(std::abs(after[i] - want), kTol) << q << " " << i;
    }
  }
}

}  // namespace
