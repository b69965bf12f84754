// The plug-in as the host sees it: loaded with dlopen, driven only through
// the host's simulator interface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>

#include "HostDriver.h"

namespace {

using host_testing::LoadEntry;
using host_testing::Sample;

// The entry point hands out the calling thread's own simulator, emptied;
// the plug-in keeps ownership.
struct Simulator {
  nvqir::CircuitSimulator* sim;
  nvqir::CircuitSimulator* operator->() const { return sim; }
  nvqir::CircuitSimulator& operator*() const { return *sim; }
  nvqir::CircuitSimulator* get() const { return sim; }
};

Simulator NewSimulator() {
  return {LoadEntry()()};
}

}  // namespace

// The target-specific entry point and the generic one the remote-QPU
// server resolves hand out the same simulator.
TEST(HostPlugin, ExportsOnlyTheEntryPoints) {
  auto* sim = LoadEntry()();
  void* handle = dlopen(VORN_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto generic = reinterpret_cast<host_testing::Entry>(dlsym(handle, "getCircuitSimulator"));
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic(), sim);
  // Internals stay hidden, and so do our spdlog registry and fmt, which the
  // host also carries in its own versions.
  EXPECT_EQ(dlsym(handle, "_ZN7orbitra6Logger11GetInstanceEv"), nullptr);
  EXPECT_EQ(dlsym(handle, "_ZZN6spdlog7details8registry8instanceEvE10s_instance"), nullptr);
  EXPECT_EQ(dlsym(handle,
                  "_ZN3fmt2v97vformatB5cxx11ENS0_17basic_string_viewIcEENS0_17basic_format_argsINS0_20basic_format_"
                  "contextINS0_8appenderEcEEEE"),
            nullptr);
  dlclose(handle);
}

TEST(HostPlugin, EachThreadGetsOneSimulatorNamedVornFromEntryAndClone) {
  auto a = NewSimulator();
  EXPECT_EQ(a.get(), NewSimulator().get());
  EXPECT_EQ(a->name(), "Vorn");
  EXPECT_FALSE(a->isSinglePrecision());
  EXPECT_EQ(a->clone(), a.get());
  nvqir::CircuitSimulator *there = nullptr, *there_clone = nullptr;
  std::thread([&] {
    there = LoadEntry()();
    there_clone = a->clone();
  }).join();
  EXPECT_NE(there, a.get());
  EXPECT_EQ(there, there_clone);
}

// A new selection of the target gets the simulator back empty, whatever the
// last run left: live qubits, queued gates, a context never reset.
TEST(HostPlugin, EntryEmptiesTheThreadsSimulator) {
  auto sim = NewSimulator();
  auto qs = sim->allocateQubits(3);
  sim->x(qs[0]);
  cudaq::ExecutionContext ctx("sample", 10);
  host_testing::BeginRun(*sim, ctx);
  sim->allocateQubit();
  host_testing::AbandonRun();
  sim = NewSimulator();
  EXPECT_EQ(host_testing::CurrentContext(*sim), nullptr);
  auto fresh = sim->allocateQubits(2);
  EXPECT_EQ(fresh, (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(sim->mz(fresh[0]));
  sim->deallocateQubits(fresh);
}

TEST(HostPlugin, FreshQubitsSampleAllZeros) {
  auto sim = NewSimulator();
  auto result = Sample(*sim, 200, [&] {
    auto qs = sim->allocateQubits(3);
    for (auto q : qs) sim->mz(q);
  });
  EXPECT_EQ(result.size(), 1u);
  EXPECT_EQ(result.count("000"), 200u);
}

TEST(HostPlugin, MeasureWithoutContextFollowsTheGates) {
  auto sim = NewSimulator();
  auto q0 = sim->allocateQubit();
  auto q1 = sim->allocateQubit();
  sim->x(q0);
  EXPECT_TRUE(sim->mz(q0));
  EXPECT_FALSE(sim->mz(q1));
  sim->h(q1);
  sim->x({q1}, q0);  // q0 now equals q1 flipped
  const bool b1 = sim->mz(q1);
  EXPECT_EQ(sim->mz(q0), !b1);
  sim->deallocate(q0);
  sim->deallocate(q1);
}

// A qubit allocated after a flush (here: a mid-circuit measurement) must not
// wipe the qubits that are already live.
TEST(HostPlugin, AllocatingAfterAFlushKeepsTheLiveState) {
  auto sim = NewSimulator();
  auto q0 = sim->allocateQubit();
  sim->x(q0);
  ASSERT_TRUE(sim->mz(q0));
  auto q1 = sim->allocateQubit();
  EXPECT_TRUE(sim->mz(q0));
  EXPECT_FALSE(sim->mz(q1));

  // And a superposition survives too: ry(theta) then a flush, then a new qubit.
  auto result = Sample(*sim, 4000, [&] {
    auto a = sim->allocateQubit();
    auto b = sim->allocateQubit();
    sim->ry(2.0 * std::acos(std::sqrt(0.5)), a);  // P(a = 1) = 1/2
    sim->x(b);
    sim->mz(b);  // collected for sampling
    auto c = sim->allocateQubit();
    sim->mz(a);
    sim->mz(c);
  });
  // Bit strings list the sampled qubits in ascending order: a, b, c.
  EXPECT_EQ(result.count("010") + result.count("110"), 4000u);
  EXPECT_GT(result.count("110"), 1000u);  // a stays in superposition
  EXPECT_GT(result.count("010"), 1000u);
}

TEST(HostPlugin, ResetExecutionContextInBatchesReturnsToZero) {
  auto sim = NewSimulator();
  for (int run = 0; run < 3; ++run) {
    auto result = Sample(*sim, 50, [&] {
      auto qs = sim->allocateQubits(2);
      sim->x(qs[1]);
      sim->mz(qs[0]);
      sim->mz(qs[1]);
    });
    EXPECT_EQ(result.count("01"), 50u) << run;
  }
}

TEST(HostPlugin, ResetQubitLeavesZeroAndKeepsProgramOrder) {
  auto sim = NewSimulator();
  auto q = sim->allocateQubit();
  sim->x(q);
  ASSERT_TRUE(sim->mz(q));
  sim->resetQubit(q);
  EXPECT_FALSE(sim->mz(q));
  // A gate queued before the reset acts before it.
  sim->x(q);
  sim->resetQubit(q);
  EXPECT_FALSE(sim->mz(q));
  sim->h(q);
  sim->resetQubit(q);
  EXPECT_FALSE(sim->mz(q));
}

TEST(HostPlugin, BadTasksAreRejectedBeforeTheStateIsTouched) {
  auto sim = NewSimulator();
  auto q0 = sim->allocateQubit();
  auto q1 = sim->allocateQubit();
  sim->x(q0);
  const std::vector<std::complex<double>> three(3);
  sim->applyCustomOperation(three, {}, {q0});
  EXPECT_THROW(sim->mz(q0), std::runtime_error);
  const std::vector<std::complex<double>> swap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  sim->applyCustomOperation(swap, {}, {q0, q0});
  EXPECT_THROW(sim->mz(q0), std::runtime_error);
  sim->x({q1}, q1);
  EXPECT_THROW(sim->mz(q0), std::runtime_error);
  // None of them touched the state.
  EXPECT_TRUE(sim->mz(q0));
  EXPECT_FALSE(sim->mz(q1));
}

namespace {

// Frequency of outcome "1" must lie within 6.5 binomial standard deviations
// of p (false-alarm rate about 1e-10 per check).
void ExpectProbabilityOfOne(double p, const cudaq::sample_result& r, std::size_t shots, const char* what) {
  const double freq = static_cast<double>(r.count("1")) / static_cast<double>(shots);
  const double sigma = std::sqrt(std::max(p * (1 - p), 1e-12) / static_cast<double>(shots));
  EXPECT_NEAR(freq, p, 6.5 * sigma + 1e-12) << what;
}

}  // namespace

// Gates that take the matrix route; u2 is not symmetric, so a transposed
// reading of its matrix changes the outcome.
TEST(HostPlugin, MatrixRouteGatesActAsTheirRowOrderMatrices) {
  const std::size_t shots = 20000;
  const double phi = 0.7, lambda = 2.1, theta = 1.3;
  auto sim = NewSimulator();
  auto r = Sample(*sim, shots, [&] {
    auto q = sim->allocateQubit();
    sim->h(q);
    sim->u2(phi, lambda, q);
    sim->mz(q);
  });
  // Read transposed, u2 would give sin^2(phi/2) = 0.12 instead of 0.25.
  ExpectProbabilityOfOne(std::pow(std::cos(lambda / 2), 2), r, shots, "u2 on |+>");
  r = Sample(*sim, shots, [&] {
    auto q = sim->allocateQubit();
    sim->h(q);
    sim->u1(lambda, q);
    sim->h(q);
    sim->mz(q);
  });
  ExpectProbabilityOfOne(std::pow(std::sin(lambda / 2), 2), r, shots, "u1");
  r = Sample(*sim, shots, [&] {
    auto q = sim->allocateQubit();
    sim->phased_rx(theta, phi, q);
    sim->mz(q);
  });
  ExpectProbabilityOfOne(std::pow(std::sin(theta / 2), 2), r, shots, "phased_rx");
  r = Sample(*sim, shots, [&] {
    auto qs = sim->allocateQubits(2);
    sim->x(qs[0]);
    sim->h(qs[1]);
    sim->u1(lambda, {qs[0]}, qs[1]);  // controlled, control set
    sim->sdg(qs[1]);
    sim->tdg(qs[1]);
    sim->h(qs[1]);
    sim->mz(qs[1]);
  });
  ExpectProbabilityOfOne(std::pow(std::sin((lambda - M_PI / 2 - M_PI / 4) / 2), 2), r, shots,
                         "controlled u1, sdg, tdg");
}
