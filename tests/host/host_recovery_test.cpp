// State access, seeding and recovery after failures, driven through the
// host's base class as the runtime drives it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostDriver.h"
#include "backend/QubitIdRecovery.h"
#include "common/ExecutionContext.h"
#include "common/SimulationState.h"

namespace {

using host_testing::Sample;

nvqir::CircuitSimulator& Sim() {
  return *host_testing::LoadEntry()();  // emptied on every call
}

std::vector<std::complex<double>> Amplitudes(const cudaq::SimulationState& s) {
  const auto t = s.getTensor(0);
  const auto* p = static_cast<const std::complex<double>*>(t.data);
  return {p, p + t.get_num_elements()};
}

// Runs `body` under an "extract-state" context and returns the state.
template <class Body>
std::unique_ptr<cudaq::SimulationState> ExtractState(nvqir::CircuitSimulator& sim, Body body) {
  cudaq::ExecutionContext ctx("extract-state");
  host_testing::BeginRun(sim, ctx);
  body();
  host_testing::EndRun(sim, ctx);
  return std::move(ctx.simulationState);
}

}  // namespace

TEST(QubitIdRecovery, PeekSeesTheIdsTheNextAllocationTakesAndChangesNothing) {
  cudaq::QuditIdTracker t;
  for (int i = 0; i < 5; ++i) t.getNextIndex();
  t.returnIndex(3);
  t.returnIndex(1);
  EXPECT_EQ(orbitra::PeekNextIds(t, 3), (std::vector<std::size_t>{1, 3, 5}));
  EXPECT_EQ(t.numAllocated(), 3u);
  EXPECT_EQ(t.getNextIndex(), 1u);
  EXPECT_EQ(t.getNextIndex(), 3u);
  EXPECT_EQ(t.getNextIndex(), 5u);
}

TEST(QubitIdRecovery, ReturnAllIdsLeavesATrackerAsNew) {
  for (std::vector<std::size_t> freed : {std::vector<std::size_t>{}, {0}, {4}, {1, 2}, {0, 2, 4}}) {
    cudaq::QuditIdTracker t;
    for (int i = 0; i < 6; ++i) t.getNextIndex();
    for (auto id : freed) t.returnIndex(id);
    orbitra::ReturnAllIds(t);
    EXPECT_TRUE(t.allDeallocated());
    EXPECT_EQ(t.getNextIndex(), 0u);
  }
  cudaq::QuditIdTracker empty;
  orbitra::ReturnAllIds(empty);
  EXPECT_TRUE(empty.allDeallocated());
}

TEST(HostState, ExtractedStateIsTheAmplitudesInHostOrder) {
  auto& sim = Sim();
  auto state = ExtractState(sim, [&] {
    auto q = sim.allocateQubits(3);
    sim.x(q[0]);
    sim.h(q[2]);
  });
  ASSERT_EQ(state->getNumQubits(), 3u);
  const auto a = Amplitudes(*state);
  std::vector<std::complex<double>> want(8, 0);
  want[1] = want[5] = M_SQRT1_2;
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(std::abs(a[i] - want[i]), 0, 1e-15) << i;
  EXPECT_NEAR(std::abs(state->getAmplitude({1, 0, 1}) - M_SQRT1_2), 0, 1e-15);
  EXPECT_NEAR(state->overlap(*state).real(), 1, 1e-15);
}

TEST(HostState, AStateAppendedToLiveQubitsTakesTheHighIds) {
  auto& sim = Sim();
  const std::vector<std::complex<double>> v = {0.6, {0, 0.8}};
  auto given = sim.createStateFromData(v);
  auto state = ExtractState(sim, [&] {
    auto a = sim.allocateQubits(2);
    sim.x(a[1]);
    auto b = sim.allocateQubits(1, given.get());
    EXPECT_EQ(b, std::vector<std::size_t>{2});
  });
  const auto amps = Amplitudes(*state);
  ASSERT_EQ(amps.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(amps[i], i == 2 ? v[0] : i == 6 ? v[1] : std::complex<double>(0)) << i;
}

TEST(HostState, SeededSamplingRepeats) {
  auto& sim = Sim();
  auto run = [&] {
    return Sample(sim, 200, [&] {
      auto q = sim.allocateQubits(3);
      for (auto i : q) sim.h(i);
      for (auto i : q) sim.mz(i);
    });
  };
  sim.setRandomSeed(13);
  const auto a = run();
  sim.setRandomSeed(13);
  const auto b = run();
  EXPECT_EQ(a.to_map(), b.to_map());
  EXPECT_NE(a.to_map(), run().to_map());
}

// The host has counted the qubits and taken their ids when the state
// cannot grow; the simulator gives both back before the error leaves.
TEST(HostRecovery, AFailedAllocationIsUndone) {
  auto& sim = Sim();
  auto live = sim.allocateQubits(2);
  sim.x(live[1]);
  try {
    sim.allocateQubits(40);
    FAIL() << "40 more qubits cannot fit";
  } catch (const std::bad_alloc& e) {
    EXPECT_NE(std::string(e.what()).find("42 qubits need 64 TiB; about "), std::string::npos) << e.what();
  }
  EXPECT_EQ(sim.allocateQubit(), 2u);
  EXPECT_TRUE(sim.mz(live[1]));
  EXPECT_FALSE(sim.mz(live[0]));
  EXPECT_FALSE(sim.mz(2));
  sim.deallocateQubits({0, 1, 2});
}

// A run that throws leaves its context, ids, queued gates and pending
// samples with the host; the next run starts without them.
TEST(HostRecovery, ANewRunDiscardsWhatAFailedRunLeft) {
  auto& sim = Sim();
  {
    cudaq::ExecutionContext failed("sample", 100);
    host_testing::BeginRun(sim, failed);
    auto q = sim.allocateQubits(3);
    sim.x(q[0]);
    sim.mz(q[0]);
    sim.x(q[1]);  // queued, never flushed: the run "throws" here
#if VORN_CUDAQ_MINOR >= 15
    // The simulator is not told when a run is configured: a run leaves
    // anything behind only when it failed through the simulator.
    sim.applyCustomOperation(std::vector<std::complex<double>>(3), {}, {q[2]});
    EXPECT_THROW(sim.mz(q[2]), std::runtime_error);
#endif
    host_testing::AbandonRun();
  }
  auto r = Sample(sim, 100, [&] {
    auto a = sim.allocateQubits(2);
    EXPECT_EQ(a, (std::vector<std::size_t>{0, 1}));
    sim.mz(a[0]);
    sim.mz(a[1]);
  });
  EXPECT_EQ(r.to_map(), (std::unordered_map<std::string, std::size_t>{{"00", 100}}));
}
