/*
 * Each check loads the same seeded 20-qubit state into a fresh `SV`, applies one operation with
 * the shared pool set to one thread and then to two, and compares what each run left behind.
 * `RunOn` does the set-up and capture, and `ExpectSame` runs it twice and compares field by field.
 * The two tests feed it gate sweeps, then measurement, reset, sampling and a parity expectation.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "impl/state/CpuParityExpectation.h"
#include "kernels_support.h"
#include "support/ThreadPool.h"
#include "support/rng/Xoshiro256Rng.h"

// Every operation that splits over the pool gives bit-for-bit the same
// amplitudes, outcomes and shots on one thread as on two: each amplitude goes
// through the same arithmetic, and sums add fixed chunks in a fixed order.

namespace {

using namespace kernels_test;
using orbitra::ThreadPool;
using orbitra::Xoshiro256Rng;

// Large enough that every sweep splits in two.
constexpr std::size_t kQubits = 20;

// `RunOn` always fills `amplitudes` and `bits`; `shots` and `value` stay empty and 0 unless the
// operation sets them, so they then compare equal on both runs.
struct Outcome {
  reference::State amplitudes;
  std::vector<bool> bits;
  std::vector<std::pair<std::size_t, std::size_t>> shots;
  double value = 0;
};

Outcome RunOn(std::size_t threads, const std::function<void(SV&, Outcome&)>& op) {
  // The pool is a single shared instance, so its thread count is saved here and put back before
  // returning; later tests see the count they had.
  ThreadPool& pool = ThreadPool::Instance();
  const std::size_t saved = pool.Threads();
  pool.SetThreads(threads);
  // The fixed seed gives the one-thread and two-thread runs the same starting amplitudes.
  std::mt19937_64 gen(4242);
  SV sv;
  Load(sv, kQubits, gen);
  Outcome out;
  op(sv, out);
  out.amplitudes = Read(sv);
  out.bits = sv.classical_bits_;
  pool.SetThreads(saved);
  return out;
}

void ExpectSame(const std::string& what, const std::function<void(SV&, Outcome&)>& op) {
  const Outcome one = RunOn(1, op), two = RunOn(2, op);
  EXPECT_TRUE(Identical(one.amplitudes, two.amplitudes)) << what;
  EXPECT_EQ(one.bits, two.bits) << what;
  EXPECT_EQ(one.shots, two.shots) << what;
  // `value` is compared exactly, not within a tolerance, because the parity sum must add in the
  // same order on both thread counts.
  EXPECT_EQ(one.value, two.value) << what;
}

TEST(Threads, SweepsGiveTheSameAmplitudesOnOneAndTwoThreads) {
  std::mt19937_64 gen(7);
  const reference::Mat2 u = reference::RandomUnitary(2, gen);
  const reference::Mat4 v = reference::RandomUnitary(4, gen);
  // Targets span both ends of the 20-qubit range as well as middle qubits.
  for (std::size_t t : {0u, 1u, 2u, 9u, 19u})
    ExpectSame("1q on " + std::to_string(t),
               [&](SV& sv, Outcome&) { E1::Apply(Engine1(u), Kernel1Q::Generic, sv, t); });
  for (auto [q0, q1] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 1}, {1, 0}, {0, 7}, {7, 1}, {1, 19}, {2, 3}, {19, 4}, {18, 19}})
    ExpectSame("2q on " + std::to_string(q0) + "," + std::to_string(q1),
               [&](SV& sv, Outcome&) { E2::Apply(Engine2(v), Kernel2Q::Generic, sv, q0, q1); });
  for (const std::vector<int>& list : {std::vector<int>{19, 0}, {3, 0, 12}})
    ExpectSame("controlled 1q", [&](SV& sv, Outcome&) { E1::Control(Engine1(u), Kernel1Q::Generic, sv, list); });
  ExpectSame("controlled 2q", [&](SV& sv, Outcome&) { E2::Control(Engine2(v), Kernel2Q::Generic, sv, {5, 0, 19}); });
  const std::vector<std::size_t> many = {0, 3, 19};
  ExpectSame("parallel X", [&](SV& sv, Outcome&) { E1::ParallelX(sv, many); });
  ExpectSame("parallel Y", [&](SV& sv, Outcome&) { E1::ParallelY(sv, many); });
  ExpectSame("parallel Z", [&](SV& sv, Outcome&) { E1::ParallelZ(sv, many); });
  const reference::Mat2 phase = Matrix1(Kernel1Q::Phase, gen);
  ExpectSame("parallel P", [&](SV& sv, Outcome&) { E1::ParallelP(Engine1(phase), 0.7, sv, many); });
}

TEST(Threads, MeasurementResetAndSamplingAreTheSameOnOneAndTwoThreads) {
  for (long q : {0L, 1L, 13L, 19L}) {
    ExpectSame("measure " + std::to_string(q), [&](SV& sv, Outcome&) {
      // The generator is built inside the operation, so each thread count draws the same random
      // numbers.
      Xoshiro256Rng rng(static_cast<std::uint64_t>(q) + 1);
      sv.Measure({q}, {0}, &rng);
    });
    ExpectSame("reset " + std::to_string(q), [&](SV& sv, Outcome&) {
      Xoshiro256Rng rng(static_cast<std::uint64_t>(q) + 9);
      sv.Reset(static_cast<std::size_t>(q), &rng);
    });
  }
  ExpectSame("measure several", [&](SV& sv, Outcome&) {
    Xoshiro256Rng rng(3);
    sv.Measure({2, 17, 0}, {0, 1, 2}, &rng);
  });
  // From one shot up to 100000, so the largest sample draws many indices.
  for (std::size_t shots : {1u, 5u, 100000u})
    ExpectSame("sample " + std::to_string(shots), [&](SV& sv, Outcome& out) {
      Xoshiro256Rng rng(shots);
      out.shots = sv.SampleIndices(&rng, shots);
    });
  ExpectSame("parity", [&](SV& sv, Outcome& out) { out.value = orbitra::ParityExpectation(sv, {0, 5, 19}); });
}

}  // namespace
