// The rotation plan against the plain dense reference: one-qubit gates split
// into diagonals and a scaled real rotation, random circuits of rotations,
// diagonals and permutations, and layers of rotations with CX and CZ
// brickwork (the circuits the plan is for).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <random>
#include <vector>

#include "impl/gates/RunSteps.h"
#include "impl/plan/FusionPlan.h"
#include "impl/plan/GateFusion.h"
#include "impl/plan/RotationPlan.h"
#include "plan_support.h"
#include "reference/DenseReference.h"
#include "support/SimdPath.h"

namespace {

using orbitra::FusedOp;
using orbitra::FusionGate;
using orbitra::FusionLimits;
using orbitra::PlanOptions;
using orbitra::kernels::Blocks;
using plan_test::FromBlocks;
using plan_test::Gates;
using plan_test::Op;
using plan_test::Reference;
using plan_test::ToBlocks;
using reference::cplx;
using reference::State;

const double kS = 1 / std::sqrt(2.0);
const cplx kI(0, 1);

std::vector<cplx> Rx(double a) {
  return {std::cos(a / 2), -kI * std::sin(a / 2), -kI * std::sin(a / 2), std::cos(a / 2)};
}
std::vector<cplx> Ry(double a) {
  return {std::cos(a / 2), -std::sin(a / 2), std::sin(a / 2), std::cos(a / 2)};
}
std::vector<cplx> Rz(double a) {
  return {std::polar(1.0, -a / 2), 0.0, 0.0, std::polar(1.0, a / 2)};
}
const std::vector<cplx> kH = {kS, kS, kS, -kS}, kX = {0, 1, 1, 0}, kY = {0, -kI, kI, 0}, kZ = {1, 0, 0, -1};
const std::vector<cplx> kSwap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};

// The plan applied, with passes of up to `rotation` block-level qubits (4 is
// what AVX-512 plans; its AVX2 form runs too, only slower); fails the test
// when the plan refuses the circuit.
State Planned(const State& in, std::size_t n, const std::vector<Op>& ops, const PlanOptions& options,
              std::vector<FusedOp>* plan_out = nullptr, std::size_t rotation = 3) {
  FusionLimits limits;
  limits.rotation = rotation;
  const auto gates = Gates(ops, limits);
  const auto plan = orbitra::PlanRotations(gates, limits, n);
  EXPECT_TRUE(plan.has_value());
  if (!plan) return in;
  if (plan_out) *plan_out = *plan;
  Blocks b = ToBlocks(in);
  orbitra::RunPlan(
      *plan, gates, b.data(), b.size(), [](std::size_t) { ADD_FAILURE() << "a single gate in the plan"; }, options);
  return FromBlocks(b, in.size());
}

TEST(DecomposeRotation, RebuildsEveryOneQubitGate) {
  std::mt19937_64 rng(31);
  std::vector<std::vector<cplx>> cases = {kH, kX, kY, Rx(0.3), Rx(3.1), Ry(-2.0), Ry(M_PI), Ry(0.0), Rx(M_PI / 2)};
  for (int i = 0; i < 50; ++i) cases.push_back(reference::RandomUnitary(2, rng));
  for (const auto& u : cases) {
    const auto r = orbitra::DecomposeRotation(u);
    ASSERT_TRUE(r.has_value());
    EXPECT_GE(r->t, 0.0);
    EXPECT_LE(r->t, 1.0);
    const auto m = r->Real();
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) EXPECT_LT(std::abs(r->a[a] * m[2 * a + b] * r->b[b] - u[2 * a + b]), 1e-14);
  }
  // Not unitary: refused, so the flush takes the dense path.
  EXPECT_FALSE(orbitra::DecomposeRotation({1.0, 1.0, 0.0, 1.0}).has_value());
  EXPECT_FALSE(orbitra::DecomposeRotation({0.0, 0.0, 0.0, 0.0}).has_value());
}

TEST(RotationPlan, RefusesOtherGates) {
  const FusionLimits limits;
  std::mt19937_64 rng(4);
  const std::vector<std::vector<Op>> refused = {
      {{reference::RandomUnitary(4, rng), {0, 1}, {}}},  // dense two-qubit
      {{Ry(0.4), {2}, {0}}},                             // controlled rotation
      {{kX, {0}, {1, 2, 3}}},                            // permutation over four qubits
  };
  for (const auto& ops : refused) EXPECT_FALSE(orbitra::PlanRotations(Gates(ops, limits), limits, 5).has_value());
}

// A random gate the plan takes.
Op RandomOp(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  for (;;) {
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    const std::size_t m = kind == 5 || kind == 8 ? 2 : 1;
    const std::size_t c = kind == 4 ? std::uniform_int_distribution<std::size_t>(0, 2)(rng) : (kind == 6 || kind == 7);
    if (m + c > n) continue;
    std::vector<std::size_t> q(n);
    std::iota(q.begin(), q.end(), 0);
    std::shuffle(q.begin(), q.end(), rng);
    Op op;
    op.targets.assign(q.begin(), q.begin() + static_cast<long>(m));
    op.controls.assign(q.begin() + static_cast<long>(m), q.begin() + static_cast<long>(m + c));
    switch (kind) {
      case 0:
        op.matrix = reference::RandomUnitary(2, rng);
        break;
      case 1:
        op.matrix = Rx(angle(rng));
        break;
      case 2:
        op.matrix = Ry(angle(rng));
        break;
      case 3:
        op.matrix = std::uniform_int_distribution<int>(0, 1)(rng) ? kH : kY;
        break;
      case 4:  // x, cx, ccx
        op.matrix = kX;
        break;
      case 5:
        op.matrix = kSwap;
        break;
      case 6:  // cz
        op.matrix = kZ;
        break;
      case 7:  // controlled phase
        op.matrix = {1.0, 0.0, 0.0, std::polar(1.0, angle(rng))};
        break;
      case 8:  // a two-qubit diagonal
        op.matrix.assign(16, 0.0);
        for (int i = 0; i < 4; ++i) op.matrix[5 * i] = std::polar(1.0, angle(rng));
        break;
      default:
        op.matrix = Rz(angle(rng));
    }
    return op;
  }
}

TEST(RotationPlan, RandomCircuitsMatchTheReference) {
  std::mt19937_64 rng(2025);
  const PlanOptions plan_sets[] = {{15, false}, {4, true}, {6, true}};
  for (std::size_t n = 1; n <= 12; ++n)
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<Op> ops;
      for (int i = 0; i < 80; ++i) ops.push_back(RandomOp(n, rng));
      const State in = reference::RandomState(n, rng);
      const State want = Reference(in, ops);
      for (const auto& options : plan_sets)
        for (std::size_t rotation : {3, 4})
          ASSERT_LT(reference::MaxDiff(Planned(in, n, ops, options, nullptr, rotation), want), 1e-12)
              << "n=" << n << " trial=" << trial << " chunk=" << options.chunk_qubits << " rotation=" << rotation;
    }
}

// Rotations on every qubit, then CX and CZ brickwork, layer after layer: the
// real stages become passes of two or three qubits with the CX folded in.
TEST(RotationPlan, LayeredCircuitsMatchTheReference) {
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  for (std::size_t n : {2, 3, 7, 12}) {
    std::vector<Op> ops;
    for (std::size_t layer = 0; layer < 6; ++layer) {
      for (std::size_t q = 0; q < n; ++q) {
        ops.push_back({kH, {q}, {}});
        ops.push_back({Rx(angle(rng)), {q}, {}});
        ops.push_back({Ry(angle(rng)), {q}, {}});
        ops.push_back({Rz(angle(rng)), {q}, {}});
      }
      for (std::size_t q = layer % 2; q + 1 < n; q += 2) ops.push_back({kX, {q + 1}, {q}});
      for (std::size_t q = 1 - layer % 2; q + 1 < n; q += 2) ops.push_back({kZ, {q + 1}, {q}});
    }
    const State in = reference::RandomState(n, rng);
    const State want = Reference(in, ops);
    for (std::size_t rotation : {3, 4}) {
      std::vector<FusedOp> plan;
      for (const PlanOptions& options : {PlanOptions{15, false}, PlanOptions{5, true}})
        EXPECT_LT(reference::MaxDiff(Planned(in, n, ops, options, &plan, rotation), want), 1e-12) << n;
      if (n == 12) {
        // Most of each layer's rotations run as passes with the CX folded
        // in, on as many block-level qubits as allowed.
        std::size_t rotations = 0, widest = 0;
        for (const FusedOp& op : plan)
          if (op.kind == FusedOp::Kind::Rotations) ++rotations, widest = std::max(widest, op.rotation.k);
        EXPECT_GE(rotations, 6u * (rotation == 3 ? 4 : 3));
        EXPECT_EQ(widest, rotation);
      }
    }
  }
}

// Narrow windows, so a state of 11 qubits needs five: factors on one qubit
// and on neighbours land in every window and across each overlap; a factor
// on distant qubits stays out and is packed on its own.
TEST(DiagonalWindows, ProductOfWindowsMatchesTheReference) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  const std::size_t n = 11;
  std::vector<Op> ops;
  for (std::size_t q = 0; q < n; ++q) ops.push_back({Rz(angle(rng)), {q}, {}});
  for (std::size_t q = 0; q + 1 < n; ++q) ops.push_back({{1.0, 0.0, 0.0, std::polar(1.0, angle(rng))}, {q + 1}, {q}});
  ops.push_back({kZ, {9}, {1}});
  const FusionLimits limits;
  const auto gates = Gates(ops, limits);
  std::vector<FusedOp> plan;
  std::vector<FusionGate> diag = gates;
  orbitra::rotation::EmitWindows(diag, limits, n, plan, 3);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].windows.high.size(), 4u);
  EXPECT_EQ(diag.size(), 1u);  // the CZ on qubits 1 and 9
  orbitra::rotation::EmitDiagonal(diag, limits, n, plan);
  const State in = reference::RandomState(n, rng);
  for (const PlanOptions& options : {PlanOptions{15, false}, PlanOptions{4, true}}) {
    Blocks b = ToBlocks(in);
    orbitra::RunPlan(
        plan, gates, b.data(), b.size(), [](std::size_t) { ADD_FAILURE(); }, options);
    EXPECT_LT(reference::MaxDiff(FromBlocks(b, in.size()), Reference(in, ops)), 1e-12);
  }
}

}  // namespace

namespace {

// The AVX-512 rotation passes against the AVX2 ones, bit for bit, on random
// and layered circuits, whole-state and chunked: every form the plan makes.
TEST(RotationPlan, Avx512PassesMatchTheAvx2OnesBitForBit) {
  if (!orbitra::simd::CpuHasAvx512()) GTEST_SKIP() << "no AVX-512 here";
  const bool was = orbitra::simd::UseAvx512();
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  for (std::size_t n : {3, 7, 12, 14}) {
    std::vector<Op> ops;
    for (int i = 0; i < 60; ++i) ops.push_back(RandomOp(n, rng));
    for (std::size_t q = 0; q < n; ++q) ops.push_back({Ry(angle(rng)), {q}, {}});
    for (std::size_t q = 0; q + 1 < n; q += 2) ops.push_back({kX, {q + 1}, {q}});
    const State in = reference::RandomState(n, rng);
    for (const PlanOptions& options : {PlanOptions{15, false}, PlanOptions{5, true}})
      for (std::size_t rotation : {3, 4}) {
        orbitra::simd::SetUseAvx512(false);
        const State narrow = Planned(in, n, ops, options, nullptr, rotation);
        orbitra::simd::SetUseAvx512(true);
        EXPECT_EQ(Planned(in, n, ops, options, nullptr, rotation), narrow) << n << " rotation=" << rotation;
      }
  }
  orbitra::simd::SetUseAvx512(was);
}

}  // namespace
