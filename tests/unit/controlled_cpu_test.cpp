/*
 * Checks the CPU controlled-gate path against a dense reference. For every one- and two-qubit
 * kernel kind, each position list (controls first, the gate's qubits last) is applied to a random
 * six-qubit state through E1::Control or E2::Control, and the same update is applied through
 * reference::Apply1 or Apply2. Exact kinds must match bit for bit and the others within 1e-12.
 * Further tests pin which amplitudes a doubly controlled gate touches, show that repeated
 * positions leave the state unchanged, and show that bad lists throw without changing anything. A
 * final test walks ForFixedBits' index stream past 32 bits.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "impl/gates/ControlledCpu.h"
#include "kernels_support.h"

namespace {

using namespace kernels_test;

// Controls below, between and above the gate's qubits, 0 to 3 of them, on a
// six-qubit state (the last entries are the gate's own qubits).
const std::vector<std::vector<int>> kLists1Q = {
    {0}, {3}, {5}, {1, 3}, {5, 0}, {0, 5, 3}, {4, 1, 2}, {0, 1, 5}, {5, 4, 3, 0}, {0, 1, 2, 5}, {1, 4, 0, 2},
};
// The last two entries are the gate's two qubits, and several pairs appear in both orders, such as
// {0, 1} and {1, 0}, so each kind is also run with its qubits swapped.
const std::vector<std::vector<int>> kLists2Q = {
    {0, 1},    {1, 0},    {2, 5},    {5, 2},       {0, 4},       {4, 1},          {5, 0, 1},
    {2, 0, 4}, {0, 3, 5}, {3, 5, 1}, {0, 5, 2, 4}, {1, 2, 0, 5}, {4, 5, 3, 0, 1}, {0, 1, 2, 4, 3},
};

// Drops the last `own` entries, the gate's qubits, and keeps the controls for the reference; {5,
// 4, 3, 0} with own 1 gives {5, 4, 3}. The list must hold at least `own` entries.
std::vector<std::size_t> Controls(const std::vector<int>& list, std::size_t own) {
  return {list.begin(), list.end() - static_cast<long>(own)};
}

class Controlled1Q : public ::testing::TestWithParam<Kernel1Q> {};

TEST_P(Controlled1Q, MatchesReferenceForEveryPlacement) {
  const Kernel1Q kind = GetParam();
  // The seed differs per kind, so each instantiation draws its own states and matrices but repeats
  // them from run to run.
  std::mt19937_64 rng(0xc0 + static_cast<int>(kind));
  for (const auto& list : kLists1Q) {
    SV sv;
    reference::State expected = Load(sv, 6, rng);
    const reference::Mat2 u = Matrix1(kind, rng);
    // The engine takes the whole list, while the reference gets the target and the controls
    // separately; both must describe the same gate.
    E1::Control(Engine1(u), kind, sv, list);
    reference::Apply1(expected, u, list.back(), Controls(list, 1));
    // Exact kinds must agree to the bit; other kinds are allowed a difference of 1e-12.
    if (Exact(kind))
      EXPECT_TRUE(Identical(Read(sv), expected)) << ::testing::PrintToString(list);
    else
      EXPECT_LT(reference::MaxDiff(Read(sv), expected), 1e-12) << ::testing::PrintToString(list);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Controlled1Q, ::testing::ValuesIn(kAll1Q),
                         [](const auto& info) { return Name(info.param); });

class Controlled2Q : public ::testing::TestWithParam<Kernel2Q> {};

TEST_P(Controlled2Q, MatchesReferenceForEveryPlacement) {
  const Kernel2Q kind = GetParam();
  std::mt19937_64 rng(0xc2 + static_cast<int>(kind));
  for (const auto& list : kLists2Q) {
    SV sv;
    reference::State expected = Load(sv, 6, rng);
    const reference::Mat4 u = Matrix2(kind, rng);
    E2::Control(Engine2(u), kind, sv, list);
    // The second-to-last entry is the gate's first qubit and the last entry its second, matching
    // the order the engine reads from the list.
    reference::Apply2(expected, u, list[list.size() - 2], list.back(), Controls(list, 2));
    if (Exact(kind))
      EXPECT_TRUE(Identical(Read(sv), expected)) << ::testing::PrintToString(list);
    else
      EXPECT_LT(reference::MaxDiff(Read(sv), expected), 1e-12) << ::testing::PrintToString(list);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Controlled2Q, ::testing::ValuesIn(kAll2Q),
                         [](const auto& info) { return Name(info.param); });

TEST(Controlled, TwoControlsOnThreeQubitsTouchOnlyAmplitudesThreeAndSeven) {
  std::mt19937_64 rng(21);
  SV sv;
  const reference::State start = Load(sv, 3, rng);
  // Qubits 0 and 1 are controls and 2 is the target, so only indices with bits 0 and 1 set take
  // part: 3 (011) and 7 (111), paired through bit 2. Every other amplitude must stay exactly
  // equal.
  E1::Control(Engine1(Matrix1(Kernel1Q::Generic, rng)), Kernel1Q::Generic, sv, {0, 1, 2});
  const reference::State got = Read(sv);
  for (std::size_t i = 0; i < 8; ++i)
    if (i == 3 || i == 7)
      EXPECT_NE(got[i], start[i]) << i;
    else
      EXPECT_EQ(got[i], start[i]) << i;
}

// A position named twice leaves an empty enumeration level: nothing applies.
TEST(Controlled, RepeatedPositionAppliesNothing) {
  std::mt19937_64 rng(22);
  const M1 m1 = Engine1(Matrix1(Kernel1Q::Generic, rng));
  const M2 m2 = Engine2(Matrix2(Kernel2Q::Generic, rng));
  for (const std::vector<int>& list : {std::vector<int>{2, 2}, {1, 1, 3}, {4, 0, 4}}) {
    SV sv;
    const reference::State start = Load(sv, 5, rng);
    E1::Control(m1, Kernel1Q::Generic, sv, list);
    EXPECT_TRUE(Identical(Read(sv), start)) << ::testing::PrintToString(list);
  }
  for (const std::vector<int>& list : {std::vector<int>{3, 3}, {1, 2, 2}, {0, 2, 0}, {3, 3, 0, 1}}) {
    SV sv;
    const reference::State start = Load(sv, 5, rng);
    E2::Control(m2, Kernel2Q::Generic, sv, list);
    EXPECT_TRUE(Identical(Read(sv), start)) << ::testing::PrintToString(list);
  }
}

TEST(Controlled, PositionOutsideTheStateIsRefusedAndChangesNothing) {
  std::mt19937_64 rng(23);
  const M1 m1 = Engine1(Matrix1(Kernel1Q::X, rng));
  const M2 m2 = Engine2(Matrix2(Kernel2Q::CX, rng));
  SV sv;
  const reference::State start = Load(sv, 4, rng);
  for (const std::vector<int>& list : {std::vector<int>{4}, {0, 4}, {-1, 2}, {7, 1}})
    EXPECT_THROW(E1::Control(m1, Kernel1Q::X, sv, list), std::out_of_range) << ::testing::PrintToString(list);
  for (const std::vector<int>& list : {std::vector<int>{0, 4}, {4, 0}, {9, 1, 2}, {-3, 0, 1}})
    EXPECT_THROW(E2::Control(m2, Kernel2Q::CX, sv, list), std::out_of_range) << ::testing::PrintToString(list);
  // An empty list has no target, and a single entry cannot name two gate qubits; both are rejected
  // as invalid arguments rather than out of range.
  EXPECT_THROW(E1::Control(m1, Kernel1Q::X, sv, {}), std::invalid_argument);
  EXPECT_THROW(E2::Control(m2, Kernel2Q::CX, sv, {1}), std::invalid_argument);
  // None of the refused calls above may have written to the state.
  EXPECT_TRUE(Identical(Read(sv), start));
}

// The enumeration must reach indices beyond 2^31; checked on the index
// stream alone, since such a state does not fit in memory here.
TEST(Controlled, EnumerationCoversIndicesBeyondThirtyOneBits) {
  // Target 0 plus controls 20 to 35 gives 17 fixed positions out of 36, leaving 2^19 free indices.
  // Each visited index must have every control bit set and bit 0 clear.
  const std::size_t n = 36, target = 0;
  std::vector<std::size_t> sorted;
  std::size_t controls = 0;
  // The fixed positions go into `sorted` in ascending order: the target first, then 20 upward.
  sorted.push_back(target);
  for (std::size_t p = 20; p < 36; ++p) {
    sorted.push_back(p);
    controls |= std::size_t{1} << p;
  }
  std::size_t count = 0, last = 0;
  bool ordered = true, well_formed = true;
  auto visit = [&](std::size_t m) {
    // The indices must strictly increase.
    if (count > 0 && m <= last) ordered = false;
    if ((m & controls) != controls || ((m >> target) & 1) != 0 || m >= (std::size_t{1} << n)) well_formed = false;
    last = m;
    ++count;
  };
  orbitra::kernels::ForFixedBits(0, std::size_t{1} << (n - sorted.size()), controls, sorted, visit);
  // 2^(36 - 17) = 524288 visits, one per setting of the 19 free bits.
  EXPECT_EQ(count, std::size_t{1} << (n - sorted.size()));
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(well_formed);
  // The largest index has all bits 1 to 35 set and bit 0 clear, which is 2^36 - 2, above 2^31.
  EXPECT_EQ(last, (std::size_t{1} << n) - 2);
}

}  // namespace
