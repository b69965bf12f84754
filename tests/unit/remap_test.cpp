/*
 * Tests the remapped flush plans, which run a circuit in segments and exchange index bits of the
 * amplitudes between segments. BitSwap checks the bit-exchange sweep, alone and with a callback on
 * each chunk, against a direct permutation of indices. The Remap tests build plans either from
 * ScheduleRemap and BuildRemapPlan or from PlanFlush, run them on block-layout amplitudes, and
 * compare with the dense reference applied gate by gate. They also compare pass counts with the
 * plain plan and check that reads on a StateVector between flushes see the host's index order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <numeric>
#include <random>
#include <vector>

#include "impl/gates/RunFlush.h"
#include "impl/gates/SweepRemap.h"
#include "impl/plan/FlushPlan.h"
#include "impl/state/StateVector.h"
#include "plan_support.h"
#include "reference/DenseReference.h"
#include "support/rng/Xoshiro256Rng.h"

namespace {

using orbitra::FlushOptions;
using orbitra::FusionGate;
using orbitra::kernels::Blocks;
using plan_test::FromBlocks;
using plan_test::Op;
using plan_test::ToBlocks;
using reference::cplx;
using reference::State;

const cplx kI(0.0, 1.0);
const double kS = 1.0 / std::sqrt(2.0);
const std::vector<cplx> kH = {kS, kS, kS, -kS}, kX = {0, 1, 1, 0}, kZ = {1, 0, 0, -1};
const std::vector<cplx> kSwap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};

std::vector<cplx> Rx(double a) {
  return {std::cos(a / 2), -kI * std::sin(a / 2), -kI * std::sin(a / 2), std::cos(a / 2)};
}
std::vector<cplx> Rz(double a) {
  return {std::polar(1.0, -a / 2), 0.0, 0.0, std::polar(1.0, a / 2)};
}

// Gates of every kind the planner sorts apart: dense one- and two-qubit
// unitaries, rotations, permutations (X, CX, CCX, SWAP) and diagonals.
Op RandomOp(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  // There are nine kinds. m is 2 targets for kind 4 (SWAP or dense) and kind 5 (two-qubit
  // diagonal), otherwise 1. c is 1 or 2 controls for kind 3 (CX or CCX) and 1 for kinds 6 and 7,
  // where the bool converts to 1; otherwise 0.
  const int kind = std::uniform_int_distribution<int>(0, 8)(rng);
  const std::size_t m = kind == 4 || kind == 5 ? 2 : 1, c = kind == 3 ? 1 + rng() % 2 : kind == 6 || kind == 7;
  std::vector<std::size_t> q(n);
  std::iota(q.begin(), q.end(), 0);
  // Targets and controls come from one shuffle of 0..n-1, so they are always distinct. This needs
  // n >= m + c, which is at most 3.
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
      op.matrix = kH;
      break;
    case 3:
      op.matrix = kX;
      break;
    case 4:
      op.matrix = rng() % 2 ? kSwap : reference::RandomUnitary(4, rng);
      break;
    case 5:
      op.matrix.assign(16, 0.0);
      // In a row-order 4x4 matrix, 5 * i gives the diagonal entries 0, 5, 10 and 15.
      for (int i = 0; i < 4; ++i) op.matrix[5 * i] = std::polar(1.0, angle(rng));
      break;
    case 6:
      op.matrix = kZ;
      break;
    case 7:
      op.matrix = {1.0, 0.0, 0.0, std::polar(1.0, angle(rng))};
      break;
    default:
      op.matrix = Rz(angle(rng));
  }
  return op;
}

// Rotations on every qubit, then CX and CZ brickwork.
std::vector<Op> Layered(std::size_t n, std::size_t layers, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  std::vector<Op> ops;
  for (std::size_t layer = 0; layer < layers; ++layer) {
    for (std::size_t q = 0; q < n; ++q) {
      ops.push_back({Rx(angle(rng)), {q}, {}});
      ops.push_back({Rz(angle(rng)), {q}, {}});
    }
    // Each Op is {matrix, targets, controls}: X on q + 1 controlled by q for even q, then Z for
    // odd q.
    for (std::size_t q = 0; q + 1 < n; q += 2) ops.push_back({kX, {q + 1}, {q}});
    for (std::size_t q = 1; q + 1 < n; q += 2) ops.push_back({kZ, {q + 1}, {q}});
  }
  return ops;
}

FlushOptions Options(std::size_t chunk, std::size_t rotation_min) {
  FlushOptions o;
  o.plan.chunk_qubits = chunk;
  // Every other plan field keeps its default.
  o.plan.remap_min_high = 2;
  o.rotation_min_qubits = rotation_min;
  return o;
}

// The flush remapped whether or not it pays; fails the test when the
// schedule refuses it.
State Remapped(const State& in, std::size_t n, const std::vector<Op>& ops, const FlushOptions& o) {
  const auto gates = plan_test::Gates(ops, o.limits);
  // The schedule is built directly, so the remap is exercised even where PlanFlush would not
  // choose it. More than one segment means at least one exchange happens.
  auto schedule = orbitra::remap::ScheduleRemap(gates, n, o.plan.chunk_qubits);
  EXPECT_TRUE(schedule.has_value());
  if (!schedule) return in;
  EXPECT_GT(schedule->segments.size(), 1u);
  auto plan = orbitra::BuildRemapPlan(std::move(*schedule), o.plan.chunk_qubits,
                                      [&](const std::vector<FusionGate>& g) { return orbitra::PlanOps(g, n, o); });
  Blocks b = ToBlocks(in);
  const double passes = orbitra::RunRemapPlan(plan, b.data(), b.size(), o.plan);
  // The pass count the run reports must equal the count predicted for the same plan and block
  // count.
  EXPECT_DOUBLE_EQ(passes, orbitra::RemapPlanPasses(plan, b.size(), o.plan));
  return FromBlocks(b, in.size());
}

// new[x] = old[x with bits a[i] and b[i] exchanged].
State SwapBits(const State& s, const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  State out(s.size());
  // This gathers rather than scatters: every pair is exchanged in the source index y. For example,
  // with a = {0} and b = {2}, x = 0b001 reads y = 0b100.
  for (std::size_t x = 0; x < s.size(); ++x) {
    std::size_t y = x;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::size_t ba = (x >> a[i]) & 1, bb = (x >> b[i]) & 1;
      y = (y & ~(std::size_t{1} << a[i]) & ~(std::size_t{1} << b[i])) | (bb << a[i]) | (ba << b[i]);
    }
    out[x] = s[y];
  }
  return out;
}

TEST(BitSwap, ExchangesIndexBitsAloneAndWithWorkOnEachChunk) {
  struct Case {
    std::size_t n, chunk;
    std::vector<std::size_t> low, high;  // amplitude bits
  };
  const Case cases[] = {
      {8, 5, {4}, {7}},       {8, 5, {2}, {5}},  // run of one block
      {9, 5, {3, 4}, {6, 8}}, {10, 6, {5, 2, 4}, {9, 6, 7}},
      {7, 5, {3, 4}, {5, 6}},  // one tile
  };
  std::mt19937_64 rng(3);
  for (const Case& c : cases) {
    const State in = reference::RandomState(c.n, rng);
    const State want = SwapBits(in, c.low, c.high);
    orbitra::kernels::BitSwapKQ s;
    // BitSwapKQ counts in block-index bits. Each block holds 4 lanes, which use two amplitude
    // bits, so chunk 5 becomes 3 and bit 7 becomes 5. Every low and high bit in the cases is at
    // least 2.
    s.chunk_bits = c.chunk - 2;
    for (std::size_t i = 0; i < c.low.size(); ++i) {
      s.low.push_back(c.low[i] - 2);
      s.high.push_back(c.high[i] - 2);
    }
    Blocks alone = ToBlocks(in), with = ToBlocks(in);
    orbitra::kernels::SweepBitSwap(s, alone.data(), alone.size());
    EXPECT_EQ(FromBlocks(alone, in.size()), want) << c.n << " " << c.low[0];
    // Each chunk, complete in the new order when it is handed over, is
    // negated: every amplitude once.
    std::size_t handed = 0;
    orbitra::kernels::SweepBitSwapThen(s, with.data(), with.size(),
                                       [&](orbitra::AmplitudeBlock* d, std::size_t nb, std::size_t first) {
                                         // Each call gets a pointer into the same array, a block
                                         // count and the index of the first block.
                                         EXPECT_EQ(d, with.data() + first);
                                         for (std::size_t k = 0; k < nb; ++k)
                                           for (int l = 0; l < 4; ++l)
                                             d[k].re[l] = -d[k].re[l], d[k].im[l] = -d[k].im[l];
                                         handed += nb;
                                       });
    // The counts handed over must sum to exactly the number of blocks.
    EXPECT_EQ(handed, with.size());
    State negated = want;
    for (cplx& a : negated) a = -a;
    EXPECT_EQ(FromBlocks(with, in.size()), negated) << c.n << " " << c.low[0];
  }
}

TEST(Remap, RandomCircuitsMatchTheReference) {
  struct Case {
    std::size_t n, chunk, rotation_min, gates;
  };
  // Rotation planning from 0 qubits takes the circuits it can; the rest
  // (and every circuit with it off) go through the dense fusion.
  const Case cases[] = {{7, 5, 0, 60}, {8, 5, 64, 80}, {9, 5, 0, 120}, {10, 6, 64, 120}, {11, 6, 0, 150}};
  std::mt19937_64 rng(2026);
  for (const Case& c : cases)
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<Op> ops;
      for (std::size_t i = 0; i < c.gates; ++i) ops.push_back(RandomOp(c.n, rng));
      const State in = reference::RandomState(c.n, rng);
      EXPECT_LT(
          reference::MaxDiff(Remapped(in, c.n, ops, Options(c.chunk, c.rotation_min)), plan_test::Reference(in, ops)),
          1e-12)
          << "n=" << c.n << " chunk=" << c.chunk << " trial=" << trial;
    }
}

// Where every layer touches every qubit the flush takes the remapped plan,
// with fewer passes than the plain one, and the state comes back in the
// host's order; with rotation passes of three block-level qubits or four.
TEST(Remap, LayeredCircuitsTakeItWithFewerPasses) {
  struct Case {
    std::size_t n, chunk, rotation;
  };
  std::mt19937_64 rng(77);
  for (const auto& [n, chunk, rotation] :
       {Case{10, 5, 3}, Case{12, 6, 3}, Case{13, 6, 3}, Case{12, 6, 4}, Case{13, 6, 4}}) {
    const std::vector<Op> ops = Layered(n, 8, rng);
    FlushOptions o = Options(chunk, 0);
    // Rotation passes take 3 or 4 block-level qubits.
    o.limits.rotation = rotation;
    const auto gates = plan_test::Gates(ops, o.limits);
    const State in = reference::RandomState(n, rng);
    Blocks b = ToBlocks(in);
    orbitra::FlushPlan plan = orbitra::PlanFlush(gates, n, b.size(), o);
    ASSERT_TRUE(plan.remapped.has_value()) << n;
    FlushOptions plain = o;
    // The same gates planned with remapping off must need more than one pass beyond the remapped
    // plan.
    plain.plan.remapping = false;
    EXPECT_LT(plan.passes + 1.0, orbitra::PlanFlush(gates, n, b.size(), plain).passes) << n;
    // Every gate in these circuits must go through the plan, so the single-gate callback must
    // never fire.
    const double passes = orbitra::RunFlush(
        plan, gates, b.data(), b.size(), [](std::size_t) { ADD_FAILURE() << "a single gate"; }, o.plan);
    EXPECT_DOUBLE_EQ(passes, plan.passes);
    EXPECT_LT(reference::MaxDiff(FromBlocks(b, in.size()), plan_test::Reference(in, ops)), 1e-12) << n;
  }
}

// Flushes with reads between them: each read (the state, a measurement, a
// sample) sees the host's order.
TEST(Remap, ReadsBetweenFlushesSeeTheHostsOrder) {
  using SV = orbitra::StateVector<double, orbitra::Backend::CPU>;
  const std::size_t n = 11;
  const FlushOptions o = Options(5, 0);
  std::mt19937_64 rng(5);
  orbitra::Xoshiro256Rng draws(11);
  SV sv;
  sv.Resize(n);
  // The reference starts at |0...0>, the state the first comparison expects Resize(n) to leave.
  State want(std::size_t{1} << n, 0.0);
  want[0] = 1.0;
  // Qubits 3, 9 and 6 are measured in turn, each after a fresh flush that starts from the
  // collapsed state.
  for (std::size_t q : {3, 9, 6}) {
    std::vector<Op> ops = Layered(n, 3, rng);
    for (int i = 0; i < 30; ++i) ops.push_back(RandomOp(n, rng));
    want = plan_test::Reference(want, ops);
    const auto gates = plan_test::Gates(ops, o.limits);
    // The flush is planned and run directly on sv.data_, not through the StateVector's own gate
    // calls.
    orbitra::FlushPlan plan = orbitra::PlanFlush(gates, n, sv.data_.size(), o);
    ASSERT_TRUE(plan.remapped.has_value());
    orbitra::RunFlush(
        plan, gates, sv.data_.data(), sv.data_.size(), [](std::size_t) {}, o.plan);
    State got(want.size());
    // The blocks are read directly by index, so a match shows the run left them in host order.
    for (std::size_t i = 0; i < got.size(); ++i) got[i] = {sv.data_[i >> 2].re[i & 3], sv.data_[i >> 2].im[i & 3]};
    ASSERT_LT(reference::MaxDiff(got, want), 1e-12) << q;
    // Measure q: the state collapses onto the outcome as the reference does.
    sv.Measure({static_cast<long>(q)}, {0}, &draws);
    const std::size_t bit = sv.classical_bits_[0];
    double kept = 0.0;
    // The reference collapse zeroes every amplitude whose bit q differs from the outcome, then
    // rescales by the square root of the probability kept.
    for (std::size_t i = 0; i < want.size(); ++i)
      if (((i >> q) & 1) != bit)
        want[i] = 0.0;
      else
        kept += std::norm(want[i]);
    for (cplx& a : want) a /= std::sqrt(kept);
    // Every sampled index must carry the measured value in bit q.
    for (const auto& [index, count] : sv.SampleIndices(&draws, 100)) EXPECT_EQ((index >> q) & 1, bit) << count;
  }
}

}  // namespace
