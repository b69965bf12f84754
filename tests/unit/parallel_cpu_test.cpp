/*
 * Tests the engine's one-pass parallel X, Y, Z and phase kernels against the single-qubit kernel
 * applied once per target. The cases run from one qubit to seven and mix lane-level and
 * block-level targets. Each kind is a parameterised instance over the same case table. Two further
 * tests check errors: an empty list throws for X, Z and phase but not for Y, and a target at n or
 * beyond throws out_of_range with the state left untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels_support.h"

namespace {

using namespace kernels_test;

struct Case {
  std::size_t n;
  std::vector<std::size_t> targets;
};

// Lane-level only, block-level only, mixed, unsorted, all qubits, tiny states.
const std::vector<Case> kCases = {
    {1, {0}},          {2, {1}},       {2, {0, 1}},
    {4, {2, 3}},       {4, {0, 2}},    {6, {5, 0}},
    {6, {1, 3, 4}},    {6, {2}},       {6, {0, 1, 2, 3, 4, 5}},
    {7, {6, 1, 4, 2}}, {7, {0, 5, 3}}, {7, {3, 4, 5, 6}},
    {5, {1, 2, 3}},
};

class Parallel : public ::testing::TestWithParam<Kernel1Q> {};

// One pass over the blocks against the single-qubit sweep run target by target.
TEST_P(Parallel, MatchesTheSweepAppliedTargetByTarget) {
  const Kernel1Q kind = GetParam();
  // The seed varies with the kind, so each instantiation draws its own matrices and states.
  std::mt19937_64 rng(0x9a + static_cast<int>(kind));
  const double lambda = 0.7310585786300049;
  // For the phase kind the matrix diag(1, e^(i lambda)) is built from the same lambda that
  // ParallelP receives, so both paths apply the same gate.
  const reference::Mat2 rows =
      kind == Kernel1Q::Phase ? reference::Mat2{1, 0, 0, std::exp(kI * lambda)} : Matrix1(kind, rng);
  const M1 m = Engine1(rows);
  for (const Case& c : kCases) {
    SV one_pass, sequential;
    // Load fills one_pass from rng and returns the amplitudes; sequential gets exactly the same
    // ones.
    const reference::State start = Load(one_pass, c.n, rng);
    sequential.Resize(c.n);
    Write(sequential, start);
    switch (kind) {
      case Kernel1Q::X:
        E1::ParallelX(one_pass, c.targets);
        break;
      case Kernel1Q::Y:
        E1::ParallelY(one_pass, c.targets);
        break;
      case Kernel1Q::Z:
        E1::ParallelZ(one_pass, c.targets);
        break;
      default:
        E1::ParallelP(m, lambda, one_pass, c.targets);
    }
    for (std::size_t t : c.targets) E1::Apply(m, kind, sequential, t);
    const std::string where = "n=" + std::to_string(c.n) + " " + ::testing::PrintToString(c.targets);
    // Exact kinds must match bit for bit; the others may differ by rounding, up to 1e-12.
    if (Exact(kind))
      EXPECT_TRUE(Identical(Read(one_pass), Read(sequential))) << where;
    else
      EXPECT_LT(reference::MaxDiff(Read(one_pass), Read(sequential)), 1e-12) << where;
    // A one-qubit state uses only lanes 0 and 1 of its single block, so lanes 2 and 3 must still
    // be zero after the kernel.
    if (c.n == 1) {
      EXPECT_EQ(one_pass.data_[0].re[2], 0.0);
      EXPECT_EQ(one_pass.data_[0].im[3], 0.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Parallel, ::testing::Values(Kernel1Q::X, Kernel1Q::Y, Kernel1Q::Z, Kernel1Q::Phase),
                         [](const auto& info) { return Name(info.param); });

TEST(Parallel, EmptyListIsAnErrorForXZPButNotY) {
  std::mt19937_64 rng(31);
  SV sv;
  const reference::State start = Load(sv, 3, rng);
  const M1 p = Engine1({1, 0, 0, kI});
  const std::string text = "Number of qubits for apply in parallel must be > 0";
  auto expect_error = [&](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  };
  expect_error([&] { E1::ParallelX(sv, {}); });
  expect_error([&] { E1::ParallelZ(sv, {}); });
  expect_error([&] { E1::ParallelP(p, 1.5707963267948966, sv, {}); });
  // Y accepts the empty list and leaves every amplitude identical.
  E1::ParallelY(sv, {});
  EXPECT_TRUE(Identical(Read(sv), start));
}

TEST(Parallel, TargetOutsideTheStateIsRefusedAndChangesNothing) {
  std::mt19937_64 rng(32);
  const M1 p = Engine1({1, 0, 0, kI});
  for (std::size_t n : {1u, 4u}) {
    SV sv;
    const reference::State start = Load(sv, n, rng);
    // Target 0 is valid and n is one past the end. The unchanged state shows the check runs before
    // any amplitude is written.
    const std::vector<std::size_t> bad = {0, n};
    EXPECT_THROW(E1::ParallelX(sv, bad), std::out_of_range);
    EXPECT_THROW(E1::ParallelY(sv, bad), std::out_of_range);
    EXPECT_THROW(E1::ParallelZ(sv, bad), std::out_of_range);
    EXPECT_THROW(E1::ParallelP(p, 1.5707963267948966, sv, bad), std::out_of_range);
    EXPECT_TRUE(Identical(Read(sv), start));
  }
}

// X on the two block-level qubits of a four-qubit state exchanges whole blocks
// 0 <-> 3 and 1 <-> 2.
TEST(Parallel, XOnBlockLevelQubitsExchangesBlocks) {
  std::mt19937_64 rng(33);
  SV sv;
  const reference::State start = Load(sv, 4, rng);
  E1::ParallelX(sv, {2, 3});
  const reference::State got = Read(sv);
  // i ^ 12 flips bits 2 and 3. The block index i >> 2 goes 0 <-> 3 and 1 <-> 2, while lanes keep
  // their place.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], start[i ^ 12]) << i;
}

}  // namespace
