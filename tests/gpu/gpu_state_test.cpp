// The GPU state vector on the device emulation: device resources over its
// life, growth, measurement, reset, sampling, failures and copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "EmuSupport.h"
#include "gates/Gates.h"
#include "reference/DenseReference.h"
#include "support/rng/Xoshiro256Rng.h"

namespace {

using namespace orbitra;
using namespace gpu_testing;

// Each test runs on the device emulation that the EmuTest fixture sets up.
class GpuState : public EmuTest {};

// Applies the X gate to qubit q through a one-qubit placement, so tests can set basis states.
void X(SV& sv, std::size_t q) {
  GateX<double, kGpu> x;
  AP p(sv, q, 0);
  x.Apply(p);
}

void H(SV& sv, std::size_t q) {
  GateH<double, kGpu> h;
  AP p(sv, q, 0);
  h.Apply(p);
}

// Tracks buffer, handle and stream counts from an empty state through runs, ReleaseMemory and
// destruction.
TEST_F(GpuState, DeviceResourcesFollowTheQubitCount) {
  const auto base = Counters();
  {
    SV sv;
    EXPECT_EQ(Counters().live_allocations, base.live_allocations) << "nothing before the first qubit";
    EXPECT_EQ(Counters().live_handles, base.live_handles);
    EXPECT_EQ(Counters().live_streams, base.live_streams);
    sv.Resize(1);
    // One qubit is two complex<double> amplitudes of 16 bytes each, 32 bytes.
    EXPECT_EQ(Counters().live_bytes - base.live_bytes, 32u);
    EXPECT_EQ(Counters().live_handles - base.live_handles, 1u);
    EXPECT_EQ(Counters().live_streams - base.live_streams, 1u);
    EXPECT_EQ(sv.classical_bits_.size(), 1u);
    // The fresh state is exactly |0>, hence the zero tolerance.
    EXPECT_NEAR(Peek(sv)[0].real(), 1.0, 0);
    sv.Resize(0);
    const auto empty = Counters();
    EXPECT_TRUE(sv.classical_bits_.empty());
    // The buffer, handle and stream stay for the next run: a run per shot
    // with mid-circuit measurements must not allocate (and synchronise the
    // device) per shot.
    EXPECT_EQ(empty.live_allocations - base.live_allocations, 1u);
    EXPECT_EQ(empty.live_handles - base.live_handles, 1u);
    EXPECT_EQ(empty.live_streams - base.live_streams, 1u);
    const std::uint64_t created = vornemu_calls("custatevecCreate"),
                        streams = vornemu_calls("cudaStreamCreateWithFlags");
    // The buffer kept from the 1-qubit run holds 32 B; the first 4-qubit run needs 16 x 16 = 256 B
    // and reallocates, while the 2-, 4- and 3-qubit runs after it fit in that 256 B buffer.
    for (std::size_t n : {4, 2, 4, 3}) {
      sv.Resize(n);
      X(sv, 1);
      // X on qubit 1 lands all weight on index 0b10 only if the run began at |0...0>.
      EXPECT_NEAR(std::abs(Peek(sv)[0b10]), 1.0, 0) << "each run starts at |0...0>";
      sv.Resize(0);
    }
    const auto runs = Counters();
    // The one free is that of the old 32 B buffer.
    EXPECT_EQ(runs.mallocs - empty.mallocs, 1u) << "only the first 4-qubit run outgrows the kept buffer";
    EXPECT_EQ(runs.frees - empty.frees, 1u);
    EXPECT_EQ(vornemu_calls("custatevecCreate"), created);
    EXPECT_EQ(vornemu_calls("cudaStreamCreateWithFlags"), streams);
    // ReleaseMemory gives back the handle and stream as well as the buffer.
    sv.ReleaseMemory();
    const auto released = Counters();
    EXPECT_EQ(released.live_handles, base.live_handles);
    EXPECT_EQ(released.live_streams, base.live_streams);
    // The state is regrown after the release, so the checks below show the destructor frees it.
    sv.Resize(4);
  }
  const auto gone = Counters();
  EXPECT_EQ(gone.live_allocations, base.live_allocations) << "the destructor releases what is left";
  EXPECT_EQ(gone.live_handles, base.live_handles);
  EXPECT_EQ(gone.live_streams, base.live_streams);
}

// Growing keeps the live amplitudes, device to device, and puts the new
// qubit in |0>; one handle and stream serve throughout.
TEST_F(GpuState, GrowingKeepsTheStateOnTheDevice) {
  std::mt19937_64 rng(3);
  SV sv;
  reference::State ref = reference::RandomState(3, rng);
  sv.ImportAmplitudes(3, ref.data());
  // Growth keeps the same cuStateVec handle.
  const auto handle = sv.handle_;
  const auto before = Counters();
  const std::uint64_t syncs = vornemu_calls("cudaStreamSynchronize");
  sv.Resize(5);
  const auto after = Counters();
  EXPECT_EQ(sv.handle_, handle);
  // cudaFree need not wait for the stream: the growth waits for the copy.
  EXPECT_EQ(vornemu_calls("cudaStreamSynchronize") - syncs, 1u);
  EXPECT_EQ(after.h2d_copies + after.d2h_copies, before.h2d_copies + before.d2h_copies);
  // The old amplitudes move device to device in one copy, with no host round trip.
  EXPECT_EQ(after.d2d_copies - before.d2d_copies, 1u);
  EXPECT_EQ(after.live_allocations, before.live_allocations);
  // Qubits 3 and 4 are new and in |0>, so the eight old amplitudes stay at indices 0 to 7 and
  // indices 8 to 31 are zero.
  ref.resize(32, 0.0);
  EXPECT_LT(reference::MaxDiff(Peek(sv), ref), 1e-15);
  EXPECT_EQ(sv.classical_bits_.size(), 5u);
}

TEST_F(GpuState, AFailedGrowthKeepsTheOldState) {
  SV sv;
  sv.Resize(2);
  H(sv, 0);
  const auto kept = Peek(sv);
  vornemu_fail_malloc_at(1);
  // Three qubits are 8 amplitudes of 16 bytes, 128 B.
  ExpectError([&] { sv.Resize(3); }, "GPU StateVector => Resize: 3 qubits need 128 B of device memory");
  EXPECT_EQ(sv.num_qubits_, 2u);
  EXPECT_EQ(Peek(sv), kept);
  X(sv, 1);  // still usable
  // With only 1 MiB of device memory, every size below is too large.
  vornemu_set_device_memory(1 << 20);
  // 2^40 amplitudes x 16 B = 2^44 B = 16 TiB; at 70 and 200 qubits the message gives the power of
  // two, 2^74 and 2^204 bytes.
  ExpectError([&] { sv.Resize(40); }, "GPU StateVector => Resize: 40 qubits need 16 TiB of device memory");
  ExpectError([&] { sv.Resize(70); }, "GPU StateVector => Resize: 70 qubits need 2^74 bytes of device memory");
  ExpectError([&] { sv.Resize(200); }, "GPU StateVector => Resize: 200 qubits need 2^204 bytes of device memory");
  // After all three refusals the 2-qubit state is still in place.
  EXPECT_EQ(sv.num_qubits_, 2u);
}

TEST_F(GpuState, AFailedFirstAllocationLeavesNothingBehind) {
  const auto base = Counters();
  SV sv;
  // The first allocation fails while setting the memory handler; no handle or stream may remain.
  vornemu_fail_call_at("custatevecSetDeviceMemHandler", 1, CUSTATEVEC_STATUS_INVALID_VALUE);
  ExpectError([&] { sv.Resize(2); }, "cuStateVec error at ");
  EXPECT_EQ(sv.num_qubits_, 0u);
  EXPECT_EQ(sv.handle_, nullptr);
  EXPECT_EQ(Counters().live_handles, base.live_handles);
  EXPECT_EQ(Counters().live_streams, base.live_streams);
  // Two stream-creation failures: a generic CUDA error, then a memory-allocation error that gets
  // the out-of-memory message.
  vornemu_fail_call_at("cudaStreamCreateWithFlags", 1, cudaErrorInvalidValue);
  ExpectError([&] { sv.Resize(2); }, "CUDA error at impl/state/CuStateVectorStorage.h:");
  vornemu_fail_call_at("cudaStreamCreateWithFlags", 1, cudaErrorMemoryAllocation);
  ExpectError([&] { sv.Resize(2); },
              "GPU StateVector => out of device memory (CUDA error 2 (cudaErrorMemoryAllocation): out of memory, at "
              "impl/state/CuStateVectorStorage.h:");
  // After the failures, the same object still grows normally.
  sv.Resize(2);
  EXPECT_EQ(sv.num_qubits_, 2u);
}

TEST_F(GpuState, NoDeviceGivesOneClearMessage) {
  // The emulation reports zero devices.
  vornemu_set_device_count(0);
  SV sv;
  ExpectError([&] { sv.Resize(1); }, "GPU StateVector => no CUDA device found");
  EXPECT_EQ(sv.num_qubits_, 0u);
}

// A driver that cannot serve the runtime is named as such, not as a missing
// device; so is a device that goes away while the process uses it.
TEST_F(GpuState, AMissingDriverAndALostDeviceHaveTheirOwnMessages) {
  // CUDART_VERSION is major * 1000 + minor * 10, so 12040 becomes "12.4".
  const std::string runtime = std::to_string(CUDART_VERSION / 1000) + "." + std::to_string(CUDART_VERSION % 1000 / 10);
  const std::string driver_message =
      "GPU StateVector => the NVIDIA driver cannot run this CUDA runtime (CUDA error 35 (cudaErrorInsufficientDriver): "
      "CUDA driver version is "
      "insufficient for CUDA runtime version): ";
  const std::string advice = ", and the runtime is CUDA " + runtime + "; install a driver for CUDA " +
                             std::to_string(CUDART_VERSION / 1000) + ", or use the vorn target on the CPU";
  // Driver version 0 stands for no driver; 11080 stands for one that supports CUDA 11.8.
  for (const auto& [version, found] : {std::pair{0, std::string("no NVIDIA driver is installed")},
                                       std::pair{11080, std::string("the installed driver supports CUDA 11.8")}}) {
    vornemu_set_driver_version(version);
    SV sv;
    try {
      sv.Resize(1);
      ADD_FAILURE() << version << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), driver_message + found + advice);
    }
    EXPECT_EQ(sv.num_qubits_, 0u);
    EXPECT_EQ(sv.handle_, nullptr);
  }
  // Clears the driver setting before the lost-device part.
  vornemu_reset();

  SV sv;
  sv.Resize(2);
  // After Resize(0) the handle is kept; the device then disappears.
  sv.Resize(0);  // the handle stays for the next run
  vornemu_set_device_count(0);
  const std::string lost =
      "GPU StateVector => the CUDA device is no longer available (CUDA error 100 (cudaErrorNoDevice): no CUDA-capable "
      "device is detected, at impl/state/";
  // The first failure reports the lost device, and the state is left at 0 qubits.
  ExpectError([&] { sv.Resize(3); }, lost);
  EXPECT_EQ(sv.num_qubits_, 0u);
  // The next attempt gets the no-device message, with the runtime's text in parentheses.
  ExpectError([&] { sv.Resize(3); }, "GPU StateVector => no CUDA device found (no CUDA-capable device is detected)");
  vornemu_set_device_count(1);
  sv.Resize(2);
  vornemu_set_device_count(0);
  // Losing the device while a 2-qubit state is live leaves that state's qubit count at 2.
  ExpectError([&] { sv.Resize(4); }, lost);
  EXPECT_EQ(sv.num_qubits_, 2u);
}

// Positions past the state and past the word never reach the device.
TEST_F(GpuState, QubitsPastTheStateAreRefusedOnTheHost) {
  Xoshiro256Rng rng(2);
  SV sv;
  sv.Resize(3);
  X(sv, 0);
  const auto state = Peek(sv);
  const auto before = Counters();
  // 63, 64 and 65 bracket the 64-bit word size, and the largest size_t checks overflow.
  for (std::size_t q : {std::size_t{3}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1000},
                        std::numeric_limits<std::size_t>::max()}) {
    // Measure and Reset take long, so q is capped at the largest long; the largest size_t becomes
    // LONG_MAX.
    const long as_long = static_cast<long>(std::min<std::size_t>(q, std::numeric_limits<long>::max()));
    const std::string past = "qubit " + std::to_string(q) + " is not in the state of 3 qubits";
    ExpectError([&] { ParityExpectation(sv, {0, q}); }, "ParityExpectation: " + past);
    ExpectError([&] { sv.Sample({0, q}, 10, &rng); }, "Sample: " + past);
    ExpectError([&] { sv.Measure({as_long}, {0}, &rng); }, "Measure: qubit index out of range");
    ExpectError([&] { sv.Reset(std::vector<long>{as_long}, &rng); }, "Reset: qubit index out of range");
  }
  // No refusal made a cuStateVec call, and the state is unchanged.
  EXPECT_EQ(Counters().custatevec_calls, before.custatevec_calls);
  EXPECT_EQ(Peek(sv), state);
}

// A state holding a NaN or an infinity is refused before any outcome is
// drawn from it, with the CPU build's messages.
TEST_F(GpuState, StatesHoldingNonFiniteAmplitudesAreNotRead) {
  // One state has a NaN in amplitude 0, the other an infinity in amplitude 1.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (const auto& amplitudes : {std::vector<cplx>{cplx(nan, 0), 0, 0, 1}, std::vector<cplx>{0, inf, 0, 1}}) {
    SV sv;
    sv.ImportAmplitudes(2, amplitudes.data());
    // rng and twin share a seed; equal next draws show that Measure and Reset consumed no random
    // numbers.
    Xoshiro256Rng shots(4), rng(5), twin(5);
    const std::string tail = ": the state holds amplitudes that are not finite numbers (NaN or infinity)";
    ExpectError([&] { sv.Sample({0, 1}, 100, &shots); }, "Sample" + tail);
    // A refused Sample leaves no shots behind.
    EXPECT_TRUE(sv.samples_.empty());
    ExpectError([&] { sv.Measure({0}, {0}, &rng); }, "Measure" + tail);
    ExpectError([&] { sv.Reset(std::size_t{1}, &rng); }, "Reset" + tail);
    EXPECT_EQ(rng.NextDouble(), twin.NextDouble()) << "nothing drawn";
    ExpectError([&] { ParityExpectation(sv, {0}); }, "ParityExpectation" + tail);
  }
}

TEST_F(GpuState, WithoutMemoryPoolsNoHandlerIsSetAndAllStillWorks) {
  // Without memory-pool support, no device memory handler is installed.
  vornemu_set_memory_pools_supported(0);
  SV sv;
  sv.Resize(2);
  EXPECT_EQ(vornemu_calls("custatevecSetDeviceMemHandler"), 0u);
  H(sv, 0);
  Xoshiro256Rng rng(1);
  sv.Sample({0, 1}, 10, &rng);
  EXPECT_EQ(sv.samples_.size(), 10u);
}

TEST_F(GpuState, MeasureCollapsesAndRecords) {
  Xoshiro256Rng rng(5);
  SV sv;
  sv.Resize(3);
  X(sv, 0);
  const auto state = Peek(sv);
  // Qubit 0 is 1 with certainty, so bit 0 records true and the state does not change.
  sv.Measure({0}, {0}, &rng);
  EXPECT_TRUE(sv.classical_bits_[0]);
  EXPECT_EQ(Peek(sv), state);
  sv.Measure({1}, {0}, &rng);
  EXPECT_FALSE(sv.classical_bits_[0]);
  // Writing classical bit 5 grows the record to six bits.
  sv.Measure({2}, {5}, &rng);
  EXPECT_EQ(sv.classical_bits_.size(), 6u);
  // A superposition collapses to the outcome and is renormalised.
  H(sv, 1);
  sv.Measure({1}, {1}, &rng);
  const auto s = Peek(sv);
  // Before H the state is |001> (qubit 0 set); outcome 1 on qubit 1 gives index 0b011, outcome 0
  // gives 0b001.
  const std::size_t i = sv.classical_bits_[1] ? 0b011 : 0b001;
  EXPECT_NEAR(std::abs(s[i]), 1.0, 1e-14);
}

TEST_F(GpuState, ResetFlipsOnlyWhatWasOne) {
  Xoshiro256Rng rng(9);
  SV sv;
  sv.Resize(3);
  X(sv, 1);
  X(sv, 2);
  // The state is |110>: qubits 1 and 2 are set.
  const std::uint64_t applies = vornemu_calls("custatevecApplyMatrix");
  // Qubit 1 is 1 and is flipped; qubit 0 is already 0 and is not, so one matrix call leaves index
  // 0b100.
  sv.Reset(std::vector<long>{1, 0}, &rng);
  EXPECT_EQ(vornemu_calls("custatevecApplyMatrix") - applies, 1u) << "qubit 0 was already 0";
  EXPECT_NEAR(std::abs(Peek(sv)[0b100]), 1.0, 1e-15);
  const auto mallocs = Counters().mallocs;
  // Resetting qubit 0, already 0, needs neither a matrix call nor an allocation.
  sv.Reset(std::size_t{0}, &rng);
  EXPECT_EQ(vornemu_calls("custatevecApplyMatrix") - applies, 1u);
  EXPECT_EQ(Counters().mallocs, mallocs);
  // The flip's workspace goes even when the flip fails.
  vornemu_set_workspace_sizes(1024, -1);
  vornemu_fail_call_at("custatevecApplyMatrix", 1, CUSTATEVEC_STATUS_EXECUTION_FAILED);
  const auto live = Counters().live_allocations;
  ExpectError([&] { sv.Reset(std::size_t{2}, &rng); }, "cuStateVec error at ");
  EXPECT_EQ(Counters().live_allocations, live);
}

TEST_F(GpuState, SampleDrawsShotsAndLeavesTheStateAlone) {
  Xoshiro256Rng rng(11);
  SV sv;
  sv.Resize(3);
  X(sv, 0);
  X(sv, 2);
  const auto state = Peek(sv);
  // Qubits 0 and 2 are both 1, so every shot reads {true, true}.
  sv.Sample({0, 2}, 100, &rng);
  ASSERT_EQ(sv.samples_.size(), 100u);
  for (const auto& shot : sv.samples_) EXPECT_EQ(shot, (std::vector<bool>{true, true}));
  // Bits follow the order of the listed qubits: qubit 1 reads false, qubit 0 true; samples_ holds
  // only this call's three shots.
  sv.Sample({1, 0}, 3, &rng);
  ASSERT_EQ(sv.samples_.size(), 3u);
  for (const auto& shot : sv.samples_) EXPECT_EQ(shot, (std::vector<bool>{false, true}));
  EXPECT_EQ(Peek(sv), state);
}

// A fair qubit's ones count: binomial, checked at six standard deviations.
TEST_F(GpuState, SampledFrequenciesFollowTheAmplitudes) {
  Xoshiro256Rng rng(13);
  SV sv;
  sv.Resize(2);
  H(sv, 1);
  // With p = 1/2 the ones count has standard deviation sqrt(20000 / 4), about 70.7, so the bound
  // is about 424.
  const std::size_t shots = 20000;
  sv.Sample({1, 0}, shots, &rng);
  std::size_t ones = 0;
  for (const auto& shot : sv.samples_) {
    // shot[1] is qubit 0, which stays 0; shot[0] is qubit 1, the one in superposition.
    EXPECT_FALSE(shot[1]);
    ones += shot[0];
  }
  EXPECT_LT(std::abs(static_cast<double>(ones) - shots / 2.0), 6 * std::sqrt(shots / 4.0));
}

// Counted by a table (few outcomes per shot) or a hash map (13 sampled
// qubits, 10 shots): the same tallies, in ascending order of outcome, and
// no shot list is kept.
TEST_F(GpuState, SampleCountsTallyOutcomesWithoutAShotList) {
  Xoshiro256Rng rng(17);
  SV sv;
  sv.Resize(13);
  X(sv, 0);
  X(sv, 2);
  H(sv, 12);
  using Counts = std::vector<std::pair<std::uint64_t, std::size_t>>;
  // Bit j of an outcome is the j-th listed qubit: {0, 2} both set give 0b11; in {1, 0}, qubit 1 is
  // 0 and qubit 0 is 1, giving 0b10.
  EXPECT_EQ(sv.SampleCounts({0, 2}, 100, &rng), (Counts{{0b11, 100}}));
  EXPECT_EQ(sv.SampleCounts({1, 0}, 7, &rng), (Counts{{0b10, 7}}));
  std::vector<std::size_t> all(13);
  for (std::size_t q = 0; q < 13; ++q) all[q] = q;
  for (std::size_t shots : {std::size_t{10}, std::size_t{20000}}) {
    const Counts counts = sv.SampleCounts(all, shots, &rng);
    ASSERT_GE(counts.size(), 1u);
    ASSERT_LE(counts.size(), 2u);
    std::size_t total = 0;
    for (const auto& [bits, n] : counts) {
      // Qubits 0 and 2 are set, and qubit 12 is either 0 or 1, so the only outcomes are 0b101 and
      // 0b101 | 1 << 12.
      EXPECT_TRUE(bits == 0b101 || bits == (0b101 | 1u << 12)) << bits;
      total += n;
    }
    EXPECT_EQ(total, shots);
    if (counts.size() == 2) {
      // Outcomes are listed in ascending order.
      EXPECT_LT(counts[0].first, counts[1].first);
    }
    if (shots == 20000) {
      EXPECT_EQ(counts.size(), 2u);
      // Binomial at six standard deviations.
      EXPECT_LT(std::abs(static_cast<double>(counts[0].second) - shots / 2.0), 6 * std::sqrt(shots / 4.0));
    }
  }
  // SampleCounts never fills samples_.
  EXPECT_TRUE(sv.samples_.empty());
}

// Without a pool for cuStateVec to draw from, the sampler's workspace is
// the state's own, kept while large enough and given back with the device.
TEST_F(GpuState, TheSamplersWorkspaceIsKeptWhileItFits) {
  vornemu_set_memory_pools_supported(0);
  // Only the sampler is asked for a workspace here, 4096 bytes.
  vornemu_set_workspace_sizes(-1, 4096);
  Xoshiro256Rng rng(3);
  const auto base = Counters();
  {
    SV sv;
    sv.Resize(3);
    const auto grown = Counters();
    for (int i = 0; i < 3; ++i) sv.SampleCounts({0, 1}, 50, &rng);
    sv.Sample({0}, 5, &rng);
    // Four sampling calls cost one allocation: the workspace is kept and reused.
    EXPECT_EQ(Counters().mallocs - grown.mallocs, 1u);
    // An 8192-byte request outgrows the kept workspace: one new allocation and one free, and the
    // second call reuses the new workspace.
    vornemu_set_workspace_sizes(-1, 8192);
    sv.SampleCounts({0}, 5, &rng);
    sv.SampleCounts({0}, 5, &rng);
    EXPECT_EQ(Counters().mallocs - grown.mallocs, 2u);
    EXPECT_EQ(Counters().frees - grown.frees, 1u);
    sv.ReleaseMemory();
    // ReleaseMemory also frees the sampler's workspace.
    EXPECT_EQ(Counters().live_allocations, base.live_allocations);
    // The state is regrown so that the destructor's release can be checked below.
    sv.Resize(2);
  }
  EXPECT_EQ(Counters().live_allocations, base.live_allocations);
}

TEST_F(GpuState, SamplerAndWorkspaceAreReleasedOnFailure) {
  Xoshiro256Rng rng(1);
  SV sv;
  sv.Resize(4);
  const auto base = Counters();
  // Each sampler step fails in turn; the sampler and its workspace must be released every time.
  for (const char* f : {"custatevecSamplerPreprocess", "custatevecSamplerSample"}) {
    vornemu_fail_call_at(f, 1, CUSTATEVEC_STATUS_EXECUTION_FAILED);
    ExpectError([&] { sv.Sample({0}, 5, &rng); }, "cuStateVec error at ", f);
    const auto now = Counters();
    EXPECT_EQ(now.live_samplers, base.live_samplers) << f;
    EXPECT_EQ(now.live_allocations, base.live_allocations) << f;
  }
  // The sampler's workspace comes from the pool, which can run dry too.
  vornemu_fail_pool_alloc_at(1);
  vornemu_set_workspace_sizes(-1, 4096);
  ExpectError([&] { sv.Sample({0}, 5, &rng); }, "GPU StateVector => out of device memory (cuStateVec code=11");
  EXPECT_EQ(Counters().live_samplers, base.live_samplers);
  EXPECT_EQ(Counters().live_allocations, base.live_allocations);
  EXPECT_EQ(Counters().mallocs, base.mallocs);
}

TEST_F(GpuState, ParityExpectationIsReducedOnTheDevice) {
  SV sv;
  sv.Resize(3);
  H(sv, 0);
  X(sv, 1);
  const auto before = Counters();
  // Qubit 1 is 1, so Z gives -1; qubit 0 is in |+>, giving 0; {1, 2} gives (-1)(+1) = -1; the
  // empty product is 1.
  EXPECT_NEAR(ParityExpectation(sv, {1}), -1.0, 1e-14);
  EXPECT_NEAR(ParityExpectation(sv, {0}), 0.0, 1e-14);
  EXPECT_NEAR(ParityExpectation(sv, {1, 2}), -1.0, 1e-14);
  EXPECT_NEAR(ParityExpectation(sv, {}), 1.0, 1e-14);
  const auto after = Counters();
  // The parities are reduced without any host copy.
  EXPECT_EQ(after.h2d_copies + after.d2h_copies, before.h2d_copies + before.d2h_copies);
}

TEST_F(GpuState, ExportAndImportCopyOnlyWhenAsked) {
  std::mt19937_64 gen(2);
  const auto ref = reference::RandomState(4, gen);
  SV sv;
  const auto before = Counters();
  sv.ImportAmplitudes(4, ref.data());
  std::vector<cplx> out(16);
  sv.ExportAmplitudes(out.data());
  const auto after = Counters();
  // Import costs one host-to-device copy and export costs one device-to-host copy.
  EXPECT_EQ(after.h2d_copies - before.h2d_copies, 1u);
  EXPECT_EQ(after.d2h_copies - before.d2h_copies, 1u);
  EXPECT_EQ(out, ref);
  // A 2-qubit import reads only the first four amplitudes of ref.
  sv.ImportAmplitudes(2, ref.data());  // shrinks to a new buffer
  EXPECT_EQ(sv.num_qubits_, 2u);
  EXPECT_EQ(Peek(sv), reference::State(ref.begin(), ref.begin() + 4));
}

TEST_F(GpuState, ErrorTexts) {
  Xoshiro256Rng rng(1);
  SV empty;
  // A state that was never sized has no handle, so these calls are refused.
  ExpectError([&] { empty.SetInitialState(); }, "SetInitialState: handle_ is null");
  ExpectError([&] { empty.Measure({0}, {0}, &rng); }, "Measure: handle_ is null");
  ExpectError([&] { empty.Reset(std::vector<long>{0}, &rng); }, "Reset: handle_ is null");
  // A qubit count of the largest size_t is refused before any allocation.
  ExpectError([&] { empty.Resize(std::numeric_limits<std::size_t>::max()); },
              "GPU StateVector => Resize: Number of qubits has to be less than max!");
  SV sv;
  sv.Resize(3);
  const struct {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"measure 4 of 3",
       [&] {
         // Four qubits, with 0 repeated, are more than the state's three, and the count check
         // reports that first.
         sv.Measure({0, 1, 2, 0}, {0, 1, 2, 3}, &rng);
       },
       "Measure: measuring more qubits than exist"},
      {"measure qubit 3", [&] { sv.Measure({3}, {0}, &rng); }, "Measure: qubit index out of range"},
      {"measure -1", [&] { sv.Measure({-1}, {0}, &rng); }, "Measure: qubit index out of range"},
      {"measure empty", [&] { sv.Measure({}, {}, &rng); }, "Measure: bad idx/ct sizes"},
      {"measure sizes",
       [&] {
         sv.Measure({0}, {0, 1}, &rng);
       },
       "Measure: bad idx/ct sizes"},
      {"measure bit -1", [&] { sv.Measure({0}, {-1}, &rng); }, "Measure: classical bit index out of range"},
      {"reset empty", [&] { sv.Reset(std::vector<long>{}, &rng); }, "Reset: no qubits to reset"},
      {"reset 4 of 3",
       [&] {
         sv.Reset(std::vector<long>{0, 1, 2, 0}, &rng);
       },
       "Reset: more targets than qubits"},
      {"reset qubit 3", [&] { sv.Reset(std::vector<long>{3}, &rng); }, "Reset: qubit index out of range"},
      {"sample qubit 3",
       [&] {
         sv.Sample({0, 3}, 10, &rng);
       },
       "Sample: qubit 3 is not in the state of 3 qubits"},
      {"sample 0 shots", [&] { sv.Sample({0}, 0, &rng); }, "Sample: shot count must be between 1 and 2^32 - 1, got 0"},
      {"sample no qubits", [&] { sv.Sample({}, 10, &rng); }, "Sample: between 1 and 64 qubits can be sampled"},
  };
  const auto before = Counters();
  for (const auto& c : cases) ExpectError(c.call, c.text, c.name);
  // Every case was refused before reaching the device.
  EXPECT_EQ(Counters().custatevec_calls, before.custatevec_calls) << "refused before reaching the device";
}

}  // namespace
