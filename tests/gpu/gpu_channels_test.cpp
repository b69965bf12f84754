// What noisy runs ask of the GPU state vector: reduced density matrices,
// matrices that need not be unitary, and a saved copy of the amplitudes,
// on the device emulation against textbook formulas.
#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "EmuSupport.h"
#include "reference/DenseReference.h"

namespace {

using namespace orbitra;
using namespace gpu_testing;

// The fixture resets the emulation before and after each test, so every test reads the counters
// from a fresh start.
class GpuChannels : public EmuTest {};

// Finds the smallest n with 2^n at least the amplitude count. For example, 32 amplitudes give n =
// 5, and a single amplitude gives n = 0.
void Load(SV& sv, const reference::State& s) {
  std::size_t n = 0;
  while ((std::size_t{1} << n) < s.size()) ++n;
  sv.ImportAmplitudes(n, s.data());
}

// A size mismatch is recorded as a test failure before the comparison itself is handed to the
// reference.
double MaxDiff(const std::vector<cplx>& a, const std::vector<cplx>& b) {
  EXPECT_EQ(a.size(), b.size());
  return reference::MaxDiff(a, b);
}

TEST_F(GpuChannels, ReducedDensityMatrixIsThePartialTrace) {
  // With a fixed seed, the random state, and so any failure, reproduce from run to run.
  std::mt19937_64 rng(15);
  // Both orders of a pair, {2, 0} and {0, 2}, are compared against the reference given the same
  // order. This checks that the listed order of the qubits shapes the matrix.
  const std::vector<std::vector<std::size_t>> cases = {
      {0}, {4}, {2, 0}, {0, 2}, {4, 1}, {3, 1, 4}, {0, 1, 2}, {2, 4, 0},
  };
  SV sv;
  reference::State psi = reference::RandomState(5, rng);
  // Unnormalised: the trace is the squared norm, as the partial trace says.
  for (auto& a : psi) a *= 0.8;
  Load(sv, psi);
  // Taking the counters around all eight reductions shows that none of them copies amplitudes to
  // the host or allocates device memory.
  const auto before = Counters();
  for (const auto& qubits : cases) {
    const auto rho = sv.ReducedDensityMatrix(qubits);
    EXPECT_LT(MaxDiff(rho, reference::PartialTrace(psi, qubits)), 1e-14)
        << "qubits " << ::testing::PrintToString(qubits);
  }
  const auto after = Counters();
  EXPECT_EQ(after.d2h_copies, before.d2h_copies) << "the amplitudes stay on the device";
  EXPECT_EQ(after.mallocs, before.mallocs);
  // The reductions must leave the amplitudes themselves untouched.
  EXPECT_EQ(Peek(sv), psi);
  // A one-qubit state: the whole state's density matrix.
  SV one;
  // Here psi = (|0> + i|1>)/√2, and rho[r][c] = psi_r·conj(psi_c). This gives rho01 =
  // (1/√2)(−i/√2) = −0.5i and rho10 = +0.5i, listed row by row.
  const reference::State plus_i = {1 / std::sqrt(2.0), cplx(0, 1 / std::sqrt(2.0))};
  Load(one, plus_i);
  EXPECT_LT(MaxDiff(one.ReducedDensityMatrix({0}), {0.5, cplx(0, -0.5), cplx(0, 0.5), 0.5}), 1e-15);
}

// Non-unitary matrices on one to three targets in mixed orders, and wide
// ones, with and without controls, against the textbook application.
TEST_F(GpuChannels, ApplyMatrixMatchesTheReference) {
  std::mt19937_64 rng(1515);
  const struct {
    std::size_t n;
    std::vector<std::size_t> targets, controls;
  } cases[] = {
      {1, {0}, {}},           {4, {2}, {0, 3}},          {4, {3, 1}, {}},
      {4, {0, 3}, {2}},       {5, {4, 0, 2}, {}},        {5, {1, 3, 0}, {4}},
      {6, {2, 5, 0}, {3, 1}}, {7, {6, 0, 4, 2, 5}, {1}}, {11, {9, 3, 0, 7, 1, 10, 5, 2, 8, 4}, {6}},
  };
  for (const auto& c : cases) {
    // For example, ten targets give d = 1024. Each output amplitude sums d products, so the
    // tolerance grows with d.
    const std::size_t d = std::size_t{1} << c.targets.size();
    const auto m = reference::RandomMatrix(d, rng);
    reference::State want = reference::RandomState(c.n, rng);
    SV sv;
    Load(sv, want);
    // The device and the reference get the same matrix and the same target order. That order
    // decides which index bit of the matrix each qubit supplies.
    sv.ApplyMatrix(c.targets, m, c.controls);
    reference::ApplyK(want, m, c.targets, c.controls);
    EXPECT_LT(reference::MaxDiff(Peek(sv), want), 1e-12 * static_cast<double>(d))
        << "targets " << ::testing::PrintToString(c.targets) << " controls " << ::testing::PrintToString(c.controls);
  }
}

// Wide matrices need a workspace: drawn from the pool by cuStateVec, or on
// a device without pools allocated here and freed, failures included.
TEST_F(GpuChannels, WideMatricesGetTheirWorkspace) {
  std::mt19937_64 rng(7);
  // Each pass resets the emulation, so neither the counters nor the injected failure of the first
  // pass reach the second.
  for (const bool pools : {true, false}) {
    vornemu_reset();
    vornemu_set_memory_pools_supported(pools);
    SV sv;
    reference::State want = reference::RandomState(6, rng);
    Load(sv, want);
    // 32 = 2^5 rows, one row per combination of the five targets.
    const auto m = reference::RandomMatrix(32, rng);
    const auto before = Counters();
    sv.ApplyMatrix({5, 1, 3, 0, 2}, m);
    reference::ApplyK(want, m, {5, 1, 3, 0, 2});
    EXPECT_LT(reference::MaxDiff(Peek(sv), want), 1e-11) << pools;
    // Only the first custatevecApplyMatrix call after this line fails, so the second ApplyMatrix
    // call, not the one already done, raises.
    vornemu_fail_call_at("custatevecApplyMatrix", 1, CUSTATEVEC_STATUS_EXECUTION_FAILED);
    ExpectError([&] { sv.ApplyMatrix({5, 1, 3, 0, 2}, m); }, "cuStateVec error at ", pools ? "pools" : "no pools");
    const auto after = Counters();
    // Without pools, each of the two calls allocates its own workspace, the failing call included.
    // Equal live allocations show that both were freed.
    EXPECT_EQ(after.mallocs - before.mallocs, pools ? 0u : 2u) << pools;
    EXPECT_EQ(after.live_allocations, before.live_allocations) << pools;
  }
}

// Every case must be refused on the host. The cuStateVec call count checked at the end proves that
// no case reached the library.
TEST_F(GpuChannels, RefusedBeforeReachingTheDevice) {
  SV empty;
  ExpectError([&] { empty.ReducedDensityMatrix({0}); }, "ReducedDensityMatrix: no qubits allocated");
  ExpectError([&] { empty.ApplyMatrix({0}, {1, 0, 0, 1}); }, "ApplyMatrix: no qubits allocated");
  SV sv;
  // A state of four qubits makes qubits 4 and 7 out of range.
  sv.Resize(4);
  const std::vector<cplx> id2 = {1, 0, 0, 1};
  // Only the size of id4 matters: 16 entries fit two targets. The case using it is refused for its
  // duplicate qubit, not for its entries.
  const std::vector<cplx> id4(16, 0.0);
  const struct {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"rdm of none", [&] { sv.ReducedDensityMatrix({}); }, "ReducedDensityMatrix: between 1 and 3 qubits, got 0"},
      {"rdm of 4",
       [&] {
         sv.ReducedDensityMatrix({0, 1, 2, 3});
       },
       "ReducedDensityMatrix: between 1 and 3 qubits, got 4"},
      {"rdm qubit 4",
       [&] {
         sv.ReducedDensityMatrix({1, 4});
       },
       "ReducedDensityMatrix: qubit 4 is not in the state of 4 qubits"},
      {"rdm twice",
       [&] {
         sv.ReducedDensityMatrix({2, 0, 2});
       },
       "ReducedDensityMatrix: qubit 2 is named twice"},
      {"no targets", [&] { sv.ApplyMatrix({}, {1}); }, "ApplyMatrix: between 1 and 10 targets, got 0"},
      {"11 targets", [&] { sv.ApplyMatrix(std::vector<std::size_t>(11, 0), id2); },
       "ApplyMatrix: between 1 and 10 targets, got 11"},
      {"matrix size",
       [&] {
         // Two targets need 4 × 4 = 16 entries, but id2 holds 4.
         sv.ApplyMatrix({0, 1}, id2);
       },
       "ApplyMatrix: a matrix over 2 targets has 16 entries, got 4"},
      {"target 4", [&] { sv.ApplyMatrix({4}, id2); }, "ApplyMatrix: qubit 4 is not in the state of 4 qubits"},
      {"control 7", [&] { sv.ApplyMatrix({0}, id2, {7}); }, "ApplyMatrix: qubit 7 is not in the state of 4 qubits"},
      {"target twice",
       [&] {
         sv.ApplyMatrix({1, 1}, id4);
       },
       "ApplyMatrix: qubit 1 is named twice"},
      {"control on target",
       [&] {
         // A control that is also a target is reported as named twice, so targets and controls are
         // checked together as one list.
         sv.ApplyMatrix({3}, id2, {0, 3});
       },
       "ApplyMatrix: qubit 3 is named twice"},
  };
  const auto before = Counters();
  for (const auto& c : cases) ExpectError(c.call, c.text, c.name);
  EXPECT_EQ(Counters().custatevec_calls, before.custatevec_calls);
}

// Save, change, load: the saved amplitudes come back, as often as asked,
// device to device; a second save reuses the buffer.
TEST_F(GpuChannels, SnapshotRoundTrips) {
  std::mt19937_64 rng(99);
  // Taken before the state exists, so the check after the scope covers every allocation the state
  // made.
  const auto base = Counters();
  {
    SV sv;
    const reference::State saved = reference::RandomState(5, rng);
    Load(sv, saved);
    EXPECT_FALSE(sv.HasSnapshot());
    const auto before = Counters();
    sv.SaveSnapshot();
    EXPECT_TRUE(sv.HasSnapshot());
    // 32 amplitudes of 16 bytes each give 512 bytes.
    EXPECT_EQ(Counters().live_bytes - before.live_bytes, 512u) << "one copy of 32 amplitudes";
    for (int round = 0; round < 2; ++round) {
      sv.ApplyMatrix({3, 0}, reference::RandomMatrix(4, rng), {1});
      // A changed state makes sure the load has something to restore.
      ASSERT_NE(Peek(sv), saved);
      sv.LoadSnapshot();
      EXPECT_EQ(Peek(sv), saved) << "round " << round;
    }
    sv.ApplyMatrix({2}, reference::RandomMatrix(2, rng));
    const reference::State later = Peek(sv);
    sv.SaveSnapshot();
    sv.ApplyMatrix({4}, reference::RandomMatrix(2, rng));
    sv.LoadSnapshot();
    EXPECT_EQ(Peek(sv), later) << "the second save replaces the first";
    const auto after = Counters();
    EXPECT_EQ(after.mallocs - before.mallocs, 1u) << "the buffer is reused";
    // Two saves plus three loads give five device-to-device copies. The single malloc shows that
    // the second save wrote into the first buffer.
    EXPECT_EQ(after.d2d_copies - before.d2d_copies, 5u);
    EXPECT_EQ(after.h2d_copies + after.d2h_copies, before.h2d_copies + before.d2h_copies);
    sv.DropSnapshot();
    EXPECT_FALSE(sv.HasSnapshot());
    // Dropping returns the device memory to what it was before the first save.
    EXPECT_EQ(Counters().live_bytes, before.live_bytes);
    ExpectError([&] { sv.LoadSnapshot(); }, "LoadSnapshot: no snapshot saved");
    // Resize, ReleaseMemory and the destructor each drop it.
    sv.SaveSnapshot();
    sv.Resize(6);
    EXPECT_FALSE(sv.HasSnapshot());
    // Only the state buffer stays live, so Resize freed the snapshot.
    EXPECT_EQ(Counters().live_allocations, before.live_allocations);
    sv.SaveSnapshot();
    sv.ReleaseMemory();
    EXPECT_FALSE(sv.HasSnapshot());
    // Releasing frees both the amplitudes and the snapshot.
    EXPECT_EQ(Counters().live_allocations, base.live_allocations);
    sv.Resize(3);
    // This snapshot is left alive so that leaving the scope checks that the destructor frees it.
    sv.SaveSnapshot();
  }
  EXPECT_EQ(Counters().live_allocations, base.live_allocations);
}

TEST_F(GpuChannels, SnapshotFailuresLeaveTheStateAlone) {
  SV empty;
  EXPECT_THROW(empty.SaveSnapshot(), std::logic_error);
  EXPECT_THROW(empty.LoadSnapshot(), std::logic_error);
  std::mt19937_64 rng(4);
  const reference::State psi = reference::RandomState(3, rng);
  SV sv;
  Load(sv, psi);
  const auto before = Counters();
  // The next device allocation, the snapshot buffer, fails. Three qubits need 8 × 16 = 128 bytes,
  // as the expected text states.
  vornemu_fail_malloc_at(1);
  try {
    sv.SaveSnapshot();
    ADD_FAILURE() << "no refusal";
  } catch (const std::bad_alloc& e) {
    EXPECT_EQ(std::string(e.what()).rfind("GPU StateVector => SaveSnapshot: a copy of 3 qubits needs 128 B of device "
                                          "memory; about ",
                                          0),
              0u)
        << e.what();
  }
  EXPECT_FALSE(sv.HasSnapshot());
  EXPECT_EQ(Counters().live_allocations, before.live_allocations);
  // A refused save leaves no snapshot, no allocation, and the amplitudes as they were.
  EXPECT_EQ(Peek(sv), psi);
  // A copy that fails to queue is no snapshot.
  vornemu_fail_call_at("cudaMemcpyAsync", 1, cudaErrorInvalidValue);
  // The copy's failure surfaces as a CUDA error, not as a refusal.
  ExpectError([&] { sv.SaveSnapshot(); }, "CUDA error at ");
  EXPECT_FALSE(sv.HasSnapshot());
  // A snapshot of another qubit count is refused, not read past its end.
  sv.SaveSnapshot();
  const reference::State bigger = reference::RandomState(4, rng);
  // Importing four qubits keeps the three-qubit snapshot, so LoadSnapshot has to compare qubit
  // counts.
  sv.ImportAmplitudes(4, bigger.data());
  ExpectError([&] { sv.LoadSnapshot(); }, "LoadSnapshot: the snapshot holds 3 qubits, the state 4");
  // The refused load leaves the imported four-qubit amplitudes in place.
  EXPECT_EQ(Peek(sv), bigger);
}

}  // namespace
