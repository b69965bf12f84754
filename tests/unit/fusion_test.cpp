// Fused application against the plain dense reference: random circuits over
// 1..12 qubits with controls, diagonal runs and wide matrices, the k-qubit
// kernels at every placement, and exactness of permutation-only runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <numeric>
#include <random>
#include <vector>

#include "impl/gates/RunSteps.h"
#include "impl/gates/SweepDiagonal.h"
#include "impl/gates/SweepKQ.h"
#include "impl/plan/FusionPlan.h"
#include "impl/plan/GateFusion.h"
#include "plan_support.h"
#include "reference/DenseReference.h"

namespace {

using orbitra::AmplitudeBlock;
using orbitra::FusionGate;
using orbitra::FusionLimits;
using orbitra::PlanOptions;
using orbitra::kernels::Blocks;
using plan_test::FromBlocks;
using plan_test::Op;
using plan_test::Reference;
using plan_test::ToBlocks;
using reference::cplx;
using reference::State;

// Returns count distinct qubit indices in random order by shuffling 0..n-1 and truncating. count
// must not exceed n, or resize would pad with repeated zeros. Callers treat the first entries as
// targets and the rest as controls.
std::vector<std::size_t> Distinct(std::size_t n, std::size_t count, std::mt19937_64& rng) {
  std::vector<std::size_t> q(n);
  std::iota(q.begin(), q.end(), 0);
  std::shuffle(q.begin(), q.end(), rng);
  q.resize(count);
  return q;
}

// Builds the row-major d.size() × d.size() matrix with d on its diagonal and zeros elsewhere; for
// d = {1, -1} the result is {1, 0, 0, -1}.
std::vector<cplx> Diagonal(const std::vector<cplx>& d) {
  std::vector<cplx> m(d.size() * d.size(), 0.0);
  for (std::size_t i = 0; i < d.size(); ++i) m[i * d.size() + i] = d[i];
  return m;
}

// A random gate of the kinds circuits carry; controls and wide matrices only
// where the state has room.
Op RandomOp(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  for (;;) {
    // kind picks the gate family: kinds 1, 2 and 6 take 2, 3 and 4 targets with a random unitary,
    // kind 0 is a one-qubit random unitary, and kinds 3, 4, 5 and 7 are the fixed or angle-only
    // one-qubit matrices in the switch.
    const int kind = std::uniform_int_distribution<int>(0, 7)(rng);
    const std::size_t m = kind == 1 ? 2 : kind == 2 ? 3 : kind == 6 ? 4 : 1;
    // Kinds 0 and 3 may draw up to two controls, every other kind at most one.
    const std::size_t c = std::uniform_int_distribution<std::size_t>(0, kind == 0 || kind == 3 ? 2 : 1)(rng);
    // Draws needing more distinct qubits than the state has are redrawn; a 4-target kind 6 needs n
    // >= 4, and with n = 1 only one-target draws with zero controls get through.
    if (m + c > n) continue;
    const std::vector<std::size_t> q = Distinct(n, m + c, rng);
    Op op;
    op.targets.assign(q.begin(), q.begin() + static_cast<long>(m));
    op.controls.assign(q.begin() + static_cast<long>(m), q.end());
    switch (kind) {
      case 3:  // phase, controlled phase
        op.matrix = Diagonal({1.0, std::polar(1.0, angle(rng))});
        break;
      case 4:  // rz
        op.matrix = Diagonal({std::polar(1.0, -angle(rng)), std::polar(1.0, angle(rng))});
        break;
      case 5:  // z, cz: exact
        op.matrix = Diagonal({1.0, -1.0});
        break;
      case 7:  // x, cx, ccx
        op.matrix = {0.0, 1.0, 1.0, 0.0};
        break;
      default:
        op.matrix = reference::RandomUnitary(std::size_t{1} << m, rng);
    }
    return op;
  }
}

// Draws gates whose matrices hold only 0, ±1 and ±i: X with 0..2 controls, SWAP, Z, S and Y, with
// controls only on kind 0. Multiplying by such entries is exact in floating point, which lets the
// permutation test demand equal amplitudes.
Op RandomPermutation(std::size_t n, std::mt19937_64& rng) {
  for (;;) {
    const int kind = std::uniform_int_distribution<int>(0, 4)(rng);
    const std::size_t m = kind == 1 ? 2 : 1;
    const std::size_t c = kind == 0 ? std::uniform_int_distribution<std::size_t>(0, 2)(rng) : 0;
    if (m + c > n) continue;
    const std::vector<std::size_t> q = Distinct(n, m + c, rng);
    Op op;
    op.targets.assign(q.begin(), q.begin() + static_cast<long>(m));
    op.controls.assign(q.begin() + static_cast<long>(m), q.end());
    if (kind == 0) op.matrix = {0.0, 1.0, 1.0, 0.0};                              // x, cx, ccx
    if (kind == 1) op.matrix = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};  // swap
    if (kind == 2) op.matrix = Diagonal({1.0, -1.0});                             // z
    if (kind == 3) op.matrix = Diagonal({1.0, cplx(0, 1)});                       // s
    if (kind == 4) op.matrix = {0.0, cplx(0, -1), cplx(0, 1), 0.0};               // y
    return op;
  }
}

// Runs ops through the fusion and the plan; singles go to the k-qubit kernels.
State Fused(const State& in, const std::vector<Op>& ops, const FusionLimits& limits, const PlanOptions& options) {
  // The gate list is built once and passed to both FuseGates and RunPlan, so the plan's gate
  // indices refer to the same list that the callback indexes.
  const std::vector<FusionGate> gates = plan_test::Gates(ops, limits);
  const auto plan = orbitra::FuseGates(gates, limits);
  Blocks b = ToBlocks(in);
  orbitra::RunPlan(
      plan, gates, b.data(), b.size(),
      [&](std::size_t g) {
        orbitra::kernels::DenseKQ k(ops[g].targets, ops[g].matrix);
        for (std::size_t c : ops[g].controls) k.control_mask |= std::size_t{1} << c;
        orbitra::kernels::SweepDense(k, b.data(), b.size());
      },
      options);
  return FromBlocks(b, in.size());
}

TEST(Fusion, RandomCircuitsMatchTheReference) {
  std::mt19937_64 rng(2024);
  // Each circuit runs under 4 limit sets × 3 plan options, so there are 12 fused runs per circuit
  // compared with one reference result.
  const FusionLimits limit_sets[] = {{2, 2}, {3, 6}, {4, 10}, {5, 10}};
  const PlanOptions plan_sets[] = {{15, false}, {3, true}, {5, true}};
  // 12 sizes × 3 trials of 60 random gates; rng is shared, so every trial draws a new circuit and
  // input state.
  for (std::size_t n = 1; n <= 12; ++n)
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<Op> ops;
      for (int i = 0; i < 60; ++i) ops.push_back(RandomOp(n, rng));
      const State in = reference::RandomState(n, rng);
      const State want = Reference(in, ops);
      for (const auto& limits : limit_sets)
        for (const auto& options : plan_sets) {
          const State got = Fused(in, ops, limits, options);
          // ASSERT stops at the first mismatch, and the message names the size, trial, dense limit
          // and chunk width needed to reproduce it.
          ASSERT_LT(reference::MaxDiff(got, want), 1e-12)
              << "n=" << n << " trial=" << trial << " dense=" << limits.dense << " chunk=" << options.chunk_qubits;
        }
    }
}

// Long diagonal runs (a QFT's controlled phases) fold into wide diagonals.
TEST(Fusion, DiagonalRunsMatchTheReference) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  for (std::size_t n : {3, 9, 12}) {
    std::vector<Op> ops;
    for (std::size_t j = 0; j < n; ++j) {
      // For each qubit j this adds a Hadamard on j, then a phase on j controlled by each later
      // qubit k, so n = 12 gives 12 + 66 = 78 ops, most of them diagonal. Op fields are given as
      // matrix, targets, controls.
      ops.push_back({{1 / std::sqrt(2.0), 1 / std::sqrt(2.0), 1 / std::sqrt(2.0), -1 / std::sqrt(2.0)}, {j}, {}});
      for (std::size_t k = j + 1; k < n; ++k) ops.push_back({Diagonal({1.0, std::polar(1.0, angle(rng))}), {j}, {k}});
    }
    const State in = reference::RandomState(n, rng);
    const State want = Reference(in, ops);
    for (const PlanOptions& options : {PlanOptions{15, false}, PlanOptions{4, true}})
      EXPECT_LT(reference::MaxDiff(Fused(in, ops, {4, 10}, options), want), 1e-12) << n;
  }
}

TEST(Fusion, PermutationRunsStayExact) {
  std::mt19937_64 rng(5);
  for (std::size_t n : {1, 2, 3, 5, 8, 11}) {
    std::vector<Op> ops;
    // 80 permutation-type gates per size; each amplitude is then compared with ASSERT_EQ, so any
    // rounding introduced by fusing them fails the test.
    for (int i = 0; i < 80; ++i) ops.push_back(RandomPermutation(n, rng));
    const State in = reference::RandomState(n, rng);
    const State want = Reference(in, ops);
    for (const FusionLimits& limits : {FusionLimits{4, 10}, FusionLimits{5, 10}})
      for (const PlanOptions& options : {PlanOptions{15, false}, PlanOptions{4, true}}) {
        const State got = Fused(in, ops, limits, options);
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "n=" << n << " amplitude " << i;
      }
  }
}

// The k-qubit kernels alone, every ordered placement of 1..3 targets on 7
// qubits and random placements of 4..6 (the widest run scalar).
TEST(DenseKQ, EveryPlacementMatchesTheReference) {
  std::mt19937_64 rng(11);
  const std::size_t n = 7;
  const State in = reference::RandomState(n, rng);
  // Each call draws a fresh unitary for target list t and applies it to a copy of the shared
  // input, once with the reference and once with DenseKQ. Target order changes the result, so each
  // ordering is a separate case.
  auto check = [&](const std::vector<std::size_t>& t) {
    const auto m = reference::RandomUnitary(std::size_t{1} << t.size(), rng);
    State want = in;
    reference::ApplyK(want, m, t);
    Blocks b = ToBlocks(in);
    orbitra::kernels::SweepDense(orbitra::kernels::DenseKQ(t, m), b.data(), b.size());
    ASSERT_LT(reference::MaxDiff(FromBlocks(b, in.size()), want), 1e-12);
  };
  // The nested loops visit every ordered list of 1, 2 and 3 distinct qubits out of 7: 7 + 42 + 210
  // = 259 placements.
  for (std::size_t a = 0; a < n; ++a) {
    check({a});
    for (std::size_t b = 0; b < n; ++b) {
      if (b == a) continue;
      check({a, b});
      for (std::size_t c = 0; c < n; ++c)
        if (c != a && c != b) check({a, b, c});
    }
  }
  // Widths 4, 5 and 6 get 20 random placements each instead of every ordering.
  for (std::size_t m = 4; m <= 6; ++m)
    for (int i = 0; i < 20; ++i) check(Distinct(n, m, rng));
}

// A phase mask changes only the amplitudes whose masked bits are all 1.
TEST(PhaseMaskKQ, TouchesOnlyItsAmplitudes) {
  std::mt19937_64 rng(3);
  const std::size_t n = 6;
  const State in = reference::RandomState(n, rng);
  const cplx phase = std::polar(1.0, 0.7);
  // Every nonzero mask over 6 qubits, 1 to 63. With mask 5 (bits 0 and 2), amplitude 7 is
  // multiplied by phase while amplitude 6 stays put; untouched amplitudes must be bit-equal,
  // changed ones within 1e-15.
  for (std::size_t mask = 1; mask < (std::size_t{1} << n); ++mask) {
    Blocks b = ToBlocks(in);
    orbitra::kernels::SweepPhaseMask(orbitra::kernels::PhaseMaskKQ(mask, phase), b.data(), b.size());
    const State got = FromBlocks(b, in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if ((i & mask) == mask)
        ASSERT_LT(std::abs(got[i] - phase * in[i]), 1e-15);
      else
        ASSERT_EQ(got[i], in[i]);
    }
  }
}

TEST(GateFusion, KeepsProgramOrderOnSharedQubits) {
  // Two groups that cannot merge must run in program order: H(0) CX(0,1)
  // then a 3-qubit gate over (0,2,3) with the dense limit 2.
  std::mt19937_64 rng(9);
  const double s = 1 / std::sqrt(2.0);
  // The last X on qubit 0 controlled by 1 shares qubits with both earlier groups, so running the
  // groups out of order would change the result compared with the reference.
  std::vector<Op> ops = {{{s, s, s, -s}, {0}, {}},
                         {{0.0, 1.0, 1.0, 0.0}, {1}, {0}},
                         {reference::RandomUnitary(8, rng), {0, 2, 3}, {}},
                         {{0.0, 1.0, 1.0, 0.0}, {0}, {1}}};
  const State in = reference::RandomState(4, rng);
  EXPECT_LT(reference::MaxDiff(Fused(in, ops, {2, 2}, {15, false}), Reference(in, ops)), 1e-12);
}

}  // namespace
