/*
 * Tests the one-qubit engine kernels against the dense reference, for each kernel kind in kAll1Q
 * over every target position of states of 1 to 7 qubits. Results must be bit-identical for the
 * exchange-only kinds and within 1e-12 for the rest. Further tests cover the unused lanes of a
 * one-qubit state, Y on the start state, H applied twice, a target past the top qubit, and how
 * EngineMatrix returns and replaces its entries.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kernels_support.h"

namespace {

using namespace kernels_test;

class SingleQubitSweep : public ::testing::TestWithParam<Kernel1Q> {};

// Every target position of states of 1 to 7 qubits: bit 0, bit 1, every block
// stride and the top qubit.
TEST_P(SingleQubitSweep, MatchesReferenceAtEveryPosition) {
  const Kernel1Q kind = GetParam();
  // Offsetting the seed by the kind gives each instantiation its own states and matrices, the same
  // on every run.
  std::mt19937_64 rng(0x5eed1 + static_cast<int>(kind));
  for (std::size_t n = 1; n <= 7; ++n)
    for (std::size_t t = 0; t < n; ++t) {
      SV sv;
      reference::State expected = Load(sv, n, rng);
      const reference::Mat2 u = Matrix1(kind, rng);
      E1::Apply(Engine1(u), kind, sv, t);
      reference::Apply1(expected, u, t);
      const reference::State got = Read(sv);
      if (Exact(kind))
        EXPECT_TRUE(Identical(got, expected)) << "n=" << n << " t=" << t;
      else
        EXPECT_LT(reference::MaxDiff(got, expected), 1e-12) << "n=" << n << " t=" << t;
    }
}

// A one-qubit state is one block whose lanes 2 and 3 must stay zero.
TEST_P(SingleQubitSweep, OneQubitStateKeepsUnusedLanesZero) {
  const Kernel1Q kind = GetParam();
  std::mt19937_64 rng(7);
  SV sv;
  reference::State expected = Load(sv, 1, rng);
  const reference::Mat2 u = Matrix1(kind, rng);
  E1::Apply(Engine1(u), kind, sv, 0);
  // The reference applies u twice, so the test expects Control with control list {0} to act on
  // position 0 like a second Apply.
  E1::Control(Engine1(u), kind, sv, {0});
  reference::Apply1(expected, u, 0);
  reference::Apply1(expected, u, 0);
  // Two amplitudes fit in one four-lane block, so lanes 2 and 3 lie outside the state.
  ASSERT_EQ(sv.data_.size(), 1u);
  for (int l = 2; l < 4; ++l) {
    EXPECT_EQ(sv.data_[0].re[l], 0.0);
    EXPECT_EQ(sv.data_[0].im[l], 0.0);
  }
  EXPECT_LT(reference::MaxDiff(Read(sv), expected), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SingleQubitSweep, ::testing::ValuesIn(kAll1Q),
                         [](const auto& info) { return Name(info.param); });

TEST(SingleQubitSweep, YOnZeroGivesIOnOne) {
  SV sv;
  // The test relies on Resize leaving the state at basis state 0, so Y maps it to i times basis
  // state 1.
  sv.Resize(1);
  std::mt19937_64 rng(1);
  // Matrix1 still draws an angle for Y, but the Y matrix does not depend on it.
  E1::Apply(Engine1(Matrix1(Kernel1Q::Y, rng)), Kernel1Q::Y, sv, 0);
  EXPECT_EQ(Read(sv), (reference::State{0.0, kI}));
}

// Block-level H uses its fixed constant, so HH scales by 2c^2, about
// 1 - 1.8e-16, rather than the identity; lane-level H reads the stored matrix.
TEST(SingleQubitSweep, HadamardTwiceIsIdentityUpToRounding) {
  std::mt19937_64 rng(3);
  SV sv;
  const reference::State start = Load(sv, 5, rng);
  const M1 h = Engine1(Matrix1(Kernel1Q::H, rng));
  // Targets 0 and 1 are in-block and 3 is block level, so both code paths are applied twice.
  for (std::size_t t : {0u, 1u, 3u}) {
    E1::Apply(h, Kernel1Q::H, sv, t);
    E1::Apply(h, Kernel1Q::H, sv, t);
  }
  EXPECT_LT(reference::MaxDiff(Read(sv), start), 1e-15);
}

TEST(SingleQubitSweep, TargetOutsideTheStateIsRefusedAndChangesNothing) {
  std::mt19937_64 rng(4);
  for (std::size_t n : {1u, 2u, 4u}) {
    SV sv;
    const reference::State start = Load(sv, n, rng);
    // Position n is one past the top qubit.
    EXPECT_THROW(E1::Apply(Engine1(Matrix1(Kernel1Q::Generic, rng)), Kernel1Q::Generic, sv, n), std::out_of_range);
    // Exact equality, not closeness, shows that no amplitude was written before the throw.
    EXPECT_TRUE(Identical(Read(sv), start));
  }
}

TEST(EngineMatrix, EntryReturnsTheRowOrderInput) {
  std::mt19937_64 rng(5);
  const reference::Mat2 u1 = reference::RandomUnitary(2, rng);
  const reference::Mat4 u2 = reference::RandomUnitary(4, rng);
  const M1 m1 = Engine1(u1);
  const M2 m2 = Engine2(u2);
  // Entry(r, c) must return element r * 2 + c of the row-order input exactly.
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(m1.Entry(r, c), u1[r * 2 + c]);
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(m2.Entry(r, c), u2[r * 4 + c]);
  // Row 2 of a 2x2 matrix and column 4 of a 4x4 matrix are each one past the end.
  EXPECT_THROW(m1.Entry(2, 0), std::out_of_range);
  EXPECT_THROW(m2.Entry(0, 4), std::out_of_range);
}

// Gates build their matrix in place or move it; the laid-out copy must follow.
TEST(EngineMatrix, MovedAndResetMatrixAppliesTheLatestEntries) {
  std::mt19937_64 rng(6);
  const reference::Mat2 first = reference::RandomUnitary(2, rng), second = reference::RandomUnitary(2, rng);
  M1 a = Engine1(first);
  // b takes a's matrix by move and is then given a new one. Applying b must use the second matrix
  // at every target.
  M1 b(std::move(a));
  b.Set(ToArray<4>(second));
  SV sv;
  reference::State expected = Load(sv, 4, rng);
  for (std::size_t t = 0; t < 4; ++t) {
    E1::Apply(b, Kernel1Q::Generic, sv, t);
    reference::Apply1(expected, second, t);
  }
  EXPECT_LT(reference::MaxDiff(Read(sv), expected), 1e-12);
}

}  // namespace
