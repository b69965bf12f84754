/*
 * Checks the CPU double-precision state vector's layout and lifecycle by reading its fields
 * directly. Amplitudes sit in blocks of four lanes, with separate real and imaginary arrays, and
 * the helpers below map an amplitude index to block index>>2 and lane index&3. The tests cover the
 * empty state, how Resize sets block count, dimension and classical bits, growth that keeps
 * amplitudes, emptying that returns memory, SetInitialState rewriting only amplitudes, and a
 * refused Resize that leaves everything as it was.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "impl/state/StateVector.h"
#include "support/Exceptions.h"

using orbitra::Backend;
using SV = orbitra::StateVector<double, Backend::CPU>;

namespace {

// Index 6 maps to block 1, lane 2, so lanes 0 to 3 of a block hold four consecutive amplitudes.
double Re(const SV& sv, std::size_t i) {
  return sv.data_[i >> 2].re[i & 3];
}
double Im(const SV& sv, std::size_t i) {
  return sv.data_[i >> 2].im[i & 3];
}
void Set(SV& sv, std::size_t i, double re, double im) {
  sv.data_[i >> 2].re[i & 3] = re;
  sv.data_[i >> 2].im[i & 3] = im;
}

// Compares exactly against |0...0>: lane 0 of block 0 must be 1+0i, and every other lane must be
// zero, including the unused lanes of a one-qubit state's single block.
bool IsZeroState(const SV& sv) {
  for (std::size_t b = 0; b < sv.data_.size(); ++b)
    for (int l = 0; l < 4; ++l) {
      const double want = (b == 0 && l == 0) ? 1.0 : 0.0;
      if (sv.data_[b].re[l] != want || sv.data_[b].im[l] != 0.0) return false;
    }
  return true;
}

}  // namespace

// A default state has zero qubits, so SetInitialState must refuse it with this exact location and
// context.
TEST(StateVector, NewStateHoldsNothingAndCannotBeReset) {
  SV sv;
  EXPECT_EQ(sv.num_qubits_, 0u);
  EXPECT_EQ(sv.dim_, 0u);
  EXPECT_TRUE(sv.data_.empty());
  try {
    sv.SetInitialState();
    FAIL() << "expected an exception";
  } catch (const orbitra::exceptions::Simulator& e) {
    EXPECT_EQ(e.where(), "StateVector: SetInitialState");
    EXPECT_EQ(e.context().value(), "Impossible to set Zero state for 0 qubits");
  }
}

TEST(StateVector, BlockCountAndDimensionFollowTheQubitCount) {
  struct Case {
    std::size_t n, blocks, dim;
  };
  // There is one block per four amplitudes, but never fewer than one: one qubit (dim 2) still
  // takes a whole block, and 10 qubits give 1024/4 = 256 blocks; each buffer must start on a
  // 32-byte boundary.
  for (const Case& c : {Case{1, 1, 2}, Case{2, 1, 4}, Case{3, 2, 8}, Case{5, 8, 32}, Case{10, 256, 1024}}) {
    SV sv;
    sv.Resize(c.n);
    EXPECT_EQ(sv.data_.size(), c.blocks) << c.n;
    EXPECT_EQ(sv.dim_, c.dim) << c.n;
    EXPECT_EQ(sv.classical_bits_.size(), c.n);
    EXPECT_TRUE(IsZeroState(sv)) << c.n;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sv.data_.data()) % 32, 0u);
  }
}

// Growing keeps the state: the old amplitudes tensored with |0> on the new
// qubit, which is the new most significant bit.
TEST(StateVector, GrowingKeepsEveryAmplitude) {
  SV sv;
  sv.Resize(1);
  Set(sv, 0, 0.6, 0.0);
  Set(sv, 1, 0.0, 0.8);
  // Each step doubles dim_, and since the new qubit is the top bit, indices 0 and 1 keep their
  // values while every index from 2 up reads zero.
  for (std::size_t n = 2; n <= 6; ++n) {
    sv.Resize(n);
    ASSERT_EQ(sv.dim_, std::size_t{1} << n);
    EXPECT_EQ(Re(sv, 0), 0.6);
    EXPECT_EQ(Im(sv, 1), 0.8);
    for (std::size_t i = 2; i < sv.dim_; ++i) EXPECT_EQ(Re(sv, i) + Im(sv, i), 0.0) << n << " " << i;
  }
}

TEST(StateVector, GrowingKeepsClassicalBitsAndAddsFalseOnes) {
  SV sv;
  sv.Resize(2);
  sv.classical_bits_[0] = true;
  sv.classical_bits_[1] = true;
  sv.Resize(3);
  EXPECT_EQ(sv.classical_bits_, (std::vector<bool>{true, true, false}));
}

TEST(StateVector, ResizeToZeroEmptiesEverythingAndCanGrowAgain) {
  SV sv;
  sv.Resize(3);
  Set(sv, 5, 1.0, 0.0);
  sv.samples_.push_back({true});
  // Emptying must release the capacity of data_ and samples_, not just clear them.
  sv.Resize(0);
  EXPECT_EQ(sv.num_qubits_, 0u);
  EXPECT_EQ(sv.dim_, 0u);
  EXPECT_EQ(sv.data_.capacity(), 0u);  // the memory itself is given back
  EXPECT_TRUE(sv.classical_bits_.empty());
  EXPECT_EQ(sv.samples_.capacity(), 0u);
  sv.Resize(0);  // emptying an empty state is harmless
  sv.Resize(1);
  EXPECT_TRUE(IsZeroState(sv));
}

TEST(StateVector, SetInitialStateKeepsQubitsAndClassicalBits) {
  SV sv;
  sv.Resize(4);
  // Clearing amplitude 0 and writing index 13 (block 3, lane 1) shows that SetInitialState
  // rewrites the whole buffer rather than only setting amplitude 0.
  Set(sv, 0, 0.0, 0.0);
  Set(sv, 13, 0.0, 1.0);
  sv.classical_bits_[2] = true;
  sv.SetInitialState();
  EXPECT_EQ(sv.num_qubits_, 4u);
  EXPECT_TRUE(IsZeroState(sv));
  EXPECT_TRUE(sv.classical_bits_[2]);
}

TEST(StateVector, ResizeDataDropsOrZeroFillsTheTail) {
  SV sv;
  sv.Resize(4);  // four blocks
  Set(sv, 5, 0.5, -0.5);
  // ResizeData counts blocks, not qubits: going from four blocks to two keeps index 5 (block 1,
  // lane 1), and resizing to the same count changes nothing.
  sv.ResizeData(2);
  ASSERT_EQ(sv.data_.size(), 2u);
  EXPECT_EQ(Re(sv, 5), 0.5);
  sv.ResizeData(2);
  EXPECT_EQ(Im(sv, 5), -0.5);
  // The appended third block must read zero, and the kept blocks are untouched.
  sv.ResizeData(3);
  for (int l = 0; l < 4; ++l) EXPECT_EQ(sv.data_[2].re[l], 0.0);
  EXPECT_EQ(Re(sv, 5), 0.5);
}

TEST(StateVector, RefusesTheLargestQubitCountAndKeepsTheState) {
  SV sv;
  sv.Resize(2);
  Set(sv, 3, 1.0, 0.0);
  // The refusal must come before num_qubits_ or data_ change, so the old amplitudes survive.
  EXPECT_THROW(sv.Resize(std::numeric_limits<std::size_t>::max()), std::runtime_error);
  EXPECT_EQ(sv.num_qubits_, 2u);
  EXPECT_EQ(Re(sv, 3), 1.0);
}

TEST(StateVector, AmplitudeSixOfThreeQubitsIsBlockOneLaneTwo) {
  SV sv;
  sv.Resize(3);
  sv.data_[1].re[2] = 0.25;
  EXPECT_EQ(Re(sv, 6), 0.25);
}
