// A state split over ranks (threads of this process) against the dense
// reference and against the same state on one process.
#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

#include "impl/state/SplitStateVector.h"
#include "reference/DenseReference.h"
#include "support/rng/Xoshiro256Rng.h"
#include "testing/ThreadRanks.h"

namespace {

using orbitra::CpuStateVector;
using orbitra::SplitStateVector;
using reference::cplx;
using reference::State;

struct Gate {
  std::vector<cplx> matrix;
  std::vector<std::size_t> controls, targets;
};

// Random one- to three-qubit gates on any qubits, some with controls, a
// third of them diagonal.
std::vector<Gate> RandomCircuit(std::size_t n, std::size_t count, std::mt19937_64& rng) {
  std::vector<Gate> gates;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::size_t> qubits(n);
    for (std::size_t q = 0; q < n; ++q) qubits[q] = q;
    std::shuffle(qubits.begin(), qubits.end(), rng);
    const std::size_t k = 1 + rng() % 3, c = rng() % 3;
    Gate g;
    g.targets.assign(qubits.begin(), qubits.begin() + static_cast<long>(k));
    g.controls.assign(qubits.begin() + static_cast<long>(k), qubits.begin() + static_cast<long>(k + c));
    const std::size_t d = std::size_t{1} << k;
    g.matrix = reference::RandomUnitary(d, rng);
    if (rng() % 3 == 0) {
      // Diagonal: stays where it is, global targets and all.
      std::uniform_real_distribution<double> angle(-3.0, 3.0);
      g.matrix.assign(d * d, 0.0);
      for (std::size_t i = 0; i < d; ++i) g.matrix[i * d + i] = std::polar(1.0, angle(rng));
      if (rng() % 4 == 0) g.matrix[0] = 1.0;
    }
    gates.push_back(std::move(g));
  }
  return gates;
}

State Whole(const CpuStateVector<double>& sv) {
  State s(sv.dim_);
  sv.ExportAmplitudes(s.data());
  return s;
}

void Load(CpuStateVector<double>& sv, const State& s) {
  sv.ImportAmplitudes(static_cast<std::size_t>(std::countr_zero(s.size())), s.data());
}

// Each rank runs f on its own slice of `start`, split; the first rank's
// answer is returned (the test checks every rank's).
template <class F>
void OnRanks(int ranks, const State& start, F f, std::size_t transfer_bytes = SplitStateVector::kDefaultTransferBytes) {
  testing_support::RunRanks(ranks, [&](orbitra::RankComm& comm) {
    CpuStateVector<double> slice;
    Load(slice, start);
    SplitStateVector split(slice);
    split.Split(comm, transfer_bytes);
    f(split, slice, comm);
  });
}

TEST(SplitState, RandomCircuitsMatchTheDenseReference) {
  std::mt19937_64 rng(41);
  for (const auto& [n, ranks] : std::vector<std::pair<std::size_t, int>>{{7, 2}, {8, 4}, {9, 8}, {10, 2}}) {
    const State start = reference::RandomState(n, rng);
    const auto gates = RandomCircuit(n, 40, rng);
    State want = start;
    for (const auto& g : gates) reference::ApplyK(want, g.matrix, g.targets, g.controls);
    std::mutex m;
    OnRanks(ranks, start, [&](SplitStateVector& split, CpuStateVector<double>& slice, orbitra::RankComm&) {
      const std::deque<Gate> tasks(gates.begin(), gates.end());
      // Two flushes: the second starts from the layout the first left.
      const std::size_t half = tasks.size() / 2;
      auto remake = [](const Gate&, std::vector<cplx> m, std::vector<std::size_t> t, std::vector<std::size_t> c) {
        return Gate{std::move(m), std::move(c), std::move(t)};
      };
      auto apply = [&](std::deque<Gate>&& stretch) {
        for (const auto& g : stretch) slice.ApplyMatrix(g.targets, g.matrix, g.controls);
      };
      split.RunGates(tasks, half, remake, apply);
      const std::deque<Gate> rest(tasks.begin() + static_cast<long>(half), tasks.end());
      split.RunGates(rest, rest.size(), remake, apply);
      State got(want.size());
      split.ExportAmplitudes(got.data());
      std::lock_guard lock(m);
      EXPECT_LT(reference::MaxDiff(got, want), 1e-12) << n << " qubits on " << ranks << " ranks";
      EXPECT_TRUE(split.Layout().IsIdentity());
    });
  }
}

// Exchanges of the slice's bits with rank bits, on slices large enough that
// long runs go straight from the slice in pieces smaller than a run (a
// 2^17-byte transfer buffer) and short ones are packed: the slice's top two
// bits (runs of 1 MiB and more), bits 2 and 3 (runs of one and two
// blocks). A gate on the last qubit follows, then the way home.
TEST(SplitState, ExchangesOfLongAndShortRunsMatchTheDenseReference) {
  std::mt19937_64 rng(43);
  const std::size_t n = 19;
  for (const int ranks : {2, 4}) {
    const State start = reference::RandomState(n, rng);
    const Gate gate{reference::RandomUnitary(2, rng), {}, {n - 1}};
    State want = start;
    reference::ApplyK(want, gate.matrix, gate.targets, gate.controls);
    std::mutex m;
    OnRanks(
        ranks, start,
        [&](SplitStateVector& split, CpuStateVector<double>& slice, orbitra::RankComm&) {
          const std::size_t local = split.LocalQubits(), top = n - 1;
          for (const auto& [a, b] : std::vector<std::pair<std::size_t, std::size_t>>{
                   {local - 1, top}, {local - 2, local}, {2, top}, {3, local}})
            split.SwapPositions(a, b);
          const std::deque<Gate> tasks{gate};
          split.RunGates(
              tasks, 1,
              [](const Gate&, std::vector<cplx> mat, std::vector<std::size_t> t, std::vector<std::size_t> c) {
                return Gate{std::move(mat), std::move(c), std::move(t)};
              },
              [&](std::deque<Gate>&& stretch) {
                for (const auto& g : stretch) slice.ApplyMatrix(g.targets, g.matrix, g.controls);
              });
          State got(want.size());
          split.ExportAmplitudes(got.data());
          std::lock_guard lock(m);
          EXPECT_LT(reference::MaxDiff(got, want), 1e-12) << ranks << " ranks";
        },
        std::size_t{1} << 17);
  }
}

// Measurement, reset and sampling on a state whose slices are whole chunks
// (16 qubits over 2 ranks) give what one process gives for the same seed.
TEST(SplitState, DrawsMatchOneProcessForTheSameSeed) {
  std::mt19937_64 rng(42);
  const std::size_t n = 16;
  State start = reference::RandomState(n, rng);
  // Scramble the layout first so every draw starts with exchanges back.
  const auto gates = RandomCircuit(n, 12, rng);
  for (const auto& g : gates) reference::ApplyK(start, g.matrix, g.targets, g.controls);

  CpuStateVector<double> one;
  Load(one, start);
  orbitra::Xoshiro256Rng rng_one(7);
  const auto shots_one = one.SampleIndices(&rng_one, 5000);
  std::vector<bool> measured_one;
  for (std::size_t q : {15, 3, 9}) {
    one.Measure({static_cast<long>(q)}, {0}, &rng_one);
    measured_one.push_back(one.classical_bits_[0]);
  }
  one.Reset(14, &rng_one);
  one.Reset(2, &rng_one);
  const State after_one = Whole(one);

  std::mutex m;
  OnRanks(2, start, [&](SplitStateVector& split, CpuStateVector<double>&, orbitra::RankComm&) {
    // An exchange away from the identity layout: qubit 15 (global) local.
    split.MakeLocal({15});
    orbitra::Xoshiro256Rng r(7);
    const auto shots = split.Draw(orbitra::cpu_measure::SortedUniforms(5000, &r), "Sample");
    std::vector<bool> measured;
    for (std::size_t q : {15, 3, 9}) measured.push_back(split.Measure(q, &r));
    split.Reset(14, &r);
    split.Reset(2, &r);
    State after(after_one.size());
    split.ExportAmplitudes(after.data());
    std::lock_guard lock(m);
    EXPECT_EQ(shots, shots_one);
    EXPECT_EQ(measured, measured_one);
    EXPECT_LT(reference::MaxDiff(after, after_one), 1e-12);
  });
}

TEST(SplitState, ExpectationsAndChannelsSumOverTheRanks) {
  std::mt19937_64 rng(43);
  const std::size_t n = 9;
  const State start = reference::RandomState(n, rng);
  CpuStateVector<double> one;
  Load(one, start);
  // X on 8 (global), Y on 1, Z on 7 (global) and 2.
  const std::uint64_t x = (1u << 8) | (1u << 1), z = (1u << 7) | (1u << 2) | (1u << 1);
  const double pauli = orbitra::PauliExpectation(one, x, z);
  const double parity = orbitra::ParityExpectation(one, {8, 0, 5});
  const auto rho = reference::PartialTrace(start, {8, 3});
  std::mutex m;
  OnRanks(4, start, [&](SplitStateVector& split, CpuStateVector<double>&, orbitra::RankComm&) {
    const double got_pauli = split.SumInRankOrder(split.LocalPauli(x, z));
    const double got_parity = split.Parity({8, 0, 5});
    const auto got_rho = split.ReducedDensityMatrix({8, 3});
    std::lock_guard lock(m);
    EXPECT_NEAR(got_pauli, pauli, 1e-12);
    EXPECT_NEAR(got_parity, parity, 1e-12);
    for (std::size_t i = 0; i < rho.size(); ++i) EXPECT_LT(std::abs(got_rho[i] - rho[i]), 1e-12);
  });
}

// Growing a split state keeps every amplitude and adds qubits in |0>.
TEST(SplitState, GrowthAndTheZeroState) {
  std::mt19937_64 rng(44);
  const State start = reference::RandomState(6, rng);
  State want(start.size() * 4);
  std::copy(start.begin(), start.end(), want.begin());
  std::mutex m;
  OnRanks(2, start, [&](SplitStateVector& split, CpuStateVector<double>&, orbitra::RankComm&) {
    split.MakeLocal({5});
    split.Grow(2);
    State got(want.size());
    split.ExportAmplitudes(got.data());
    split.SetZeroState();
    State zero(want.size());
    split.ExportAmplitudes(zero.data());
    std::lock_guard lock(m);
    EXPECT_EQ(split.Qubits(), 8u);
    EXPECT_LT(reference::MaxDiff(got, want), 1e-12);
    EXPECT_EQ(zero[0], cplx(1.0));
    for (std::size_t i = 1; i < zero.size(); ++i) EXPECT_EQ(zero[i], cplx(0.0));
  });
}

}  // namespace
