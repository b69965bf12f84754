/*
 * Tests the two-qubit engine kernels against the dense reference, per kind in kAll2Q, over every
 * ordered pair of distinct positions in states of 2 to 7 qubits. Agreement must be exact or within
 * 1e-12, by the same rule as the one-qubit tests. Further tests check that equal qubits leave the
 * state untouched, that SWAP gives one exact result in either pair order, that CX moves chosen
 * basis states where expected, and that an out-of-range position throws without changing anything.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kernels_support.h"

namespace {

using namespace kernels_test;

class TwoQubitSweep : public ::testing::TestWithParam<Kernel2Q> {};

// Every ordered pair of distinct positions in states of 2 to 7 qubits: both
// in one block, one in the block and one at block level (each of 1u, u1, 2u,
// u2), and both at block level in either order.
TEST_P(TwoQubitSweep, MatchesReferenceForEveryOrderedPair) {
  const Kernel2Q kind = GetParam();
  // The seed is offset per kind, so each instantiation draws its own reproducible states and
  // matrices.
  std::mt19937_64 rng(0x2b17 + static_cast<int>(kind));
  for (std::size_t n = 2; n <= 7; ++n)
    for (std::size_t q0 = 0; q0 < n; ++q0)
      for (std::size_t q1 = 0; q1 < n; ++q1) {
        if (q0 == q1) continue;
        SV sv;
        reference::State expected = Load(sv, n, rng);
        const reference::Mat4 u = Matrix2(kind, rng);
        // q0 is the high bit of the matrix index and q1 the low bit, so running both orders of
        // each pair exercises both layouts.
        E2::Apply(Engine2(u), kind, sv, q0, q1);
        reference::Apply2(expected, u, q0, q1);
        const reference::State got = Read(sv);
        if (Exact(kind))
          EXPECT_TRUE(Identical(got, expected)) << "n=" << n << " q0=" << q0 << " q1=" << q1;
        else
          EXPECT_LT(reference::MaxDiff(got, expected), 1e-12) << "n=" << n << " q0=" << q0 << " q1=" << q1;
      }
}

TEST_P(TwoQubitSweep, EqualQubitsApplyNothing) {
  const Kernel2Q kind = GetParam();
  std::mt19937_64 rng(11);
  for (std::size_t q : {0u, 1u, 3u}) {
    SV sv;
    const reference::State start = Load(sv, 4, rng);
    // The test expects q0 == q1 to do nothing rather than throw, with every amplitude unchanged.
    E2::Apply(Engine2(Matrix2(kind, rng)), kind, sv, q, q);
    EXPECT_TRUE(Identical(Read(sv), start)) << "q=" << q;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwoQubitSweep, ::testing::ValuesIn(kAll2Q),
                         [](const auto& info) { return Name(info.param); });

// SWAP through the generic kernels only multiplies by 0 and 1: exact, and the
// same state for either order of the pair.
TEST(TwoQubitSweep, SwapIsExactAndSymmetric) {
  // In index 2 * bit(q0) + bit(q1) this exchanges rows 1 and 2, so states 01 and 10 trade
  // amplitudes while 00 and 11 stay put.
  const reference::Mat4 swap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  const M2 m = Engine2(swap);
  std::mt19937_64 rng(12);
  const std::size_t pairs[][2] = {{0, 1}, {0, 3}, {1, 4}, {2, 5}, {4, 2}, {3, 0}};
  for (const auto& p : pairs) {
    SV a, b;
    reference::State expected = Load(a, 6, rng);
    // b gets the same amplitudes as a without another draw from rng, so the two start equal.
    b.Resize(6);
    Write(b, expected);
    E2::Apply(m, Kernel2Q::Generic, a, p[0], p[1]);
    E2::Apply(m, Kernel2Q::Generic, b, p[1], p[0]);
    reference::Apply2(expected, swap, p[0], p[1]);
    EXPECT_TRUE(Identical(Read(a), expected)) << p[0] << "," << p[1];
    EXPECT_TRUE(Identical(Read(b), expected)) << p[1] << "," << p[0];
  }
}

TEST(TwoQubitSweep, ControlledXMovesTheExpectedBasisState) {
  std::mt19937_64 rng(13);
  const M2 cx = Engine2(Matrix2(Kernel2Q::CX, rng));
  struct Case {
    std::size_t q0, q1, from, to;
  };
  // q0 is the control and q1 the target. In the last case, basis state 8 has bit 3 set, so bit 1
  // flips and the amplitude lands on 10.
  for (const Case& c : {Case{0, 1, 1, 3}, Case{1, 0, 2, 3}, Case{0, 3, 1, 9}, Case{3, 1, 8, 10}}) {
    SV sv;
    sv.Resize(4);
    // Clears the amplitude Resize leaves at index 0, so only index from holds weight. from is
    // never 0 in these cases.
    sv.data_[0].re[0] = 0;
    // Index from sits in block from >> 2, lane from & 3.
    sv.data_[c.from >> 2].re[c.from & 3] = 1;
    E2::Apply(cx, Kernel2Q::CX, sv, c.q0, c.q1);
    reference::State expected(16, 0.0);
    expected[c.to] = 1;
    EXPECT_TRUE(Identical(Read(sv), expected)) << c.q0 << "," << c.q1;
  }
}

TEST(TwoQubitSweep, PositionOutsideTheStateIsRefusedAndChangesNothing) {
  std::mt19937_64 rng(14);
  SV sv;
  const reference::State start = Load(sv, 3, rng);
  const M2 m = Engine2(Matrix2(Kernel2Q::Generic, rng));
  // Position 3 is outside a 3-qubit state in either slot, and both calls must throw before
  // writing.
  EXPECT_THROW(E2::Apply(m, Kernel2Q::Generic, sv, 3, 0), std::out_of_range);
  EXPECT_THROW(E2::Apply(m, Kernel2Q::Generic, sv, 0, 3), std::out_of_range);
  EXPECT_TRUE(Identical(Read(sv), start));
}

}  // namespace
