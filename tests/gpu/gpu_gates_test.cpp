// Gate application on the GPU engine, run on the device emulation and
// checked against the dense reference.
#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "EmuSupport.h"
#include "gates/GateFactory.h"
#include "gates/Gates.h"
#include "reference/DenseReference.h"

namespace {

using namespace orbitra;
using namespace gpu_testing;
using G1 = Gate1Q<double, kGpu>;
using G2 = Gate2Q<double, kGpu>;

class GpuGates : public EmuTest {};

// The state made to hold s, through the engine's own import.
void Load(SV& sv, const reference::State& s) {
  std::size_t n = 0;
  while ((std::size_t{1} << n) < s.size()) ++n;
  sv.ImportAmplitudes(n, s.data());
}

std::vector<std::size_t> Distinct(std::mt19937_64& rng, std::size_t n, std::size_t k) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(k);
  return all;
}

// Random one- and two-qubit unitaries, with 0 to 2 controls, on every kind
// of placement: Apply, Control (generic and through the single-control
// shortcut's controlled gate), Parallel and Inverse.
TEST_F(GpuGates, RandomCircuitsMatchTheDenseReference) {
  std::mt19937_64 rng(20261213);
  for (std::size_t n = 1; n <= 7; ++n) {
    SV sv;
    reference::State ref = reference::RandomState(n, rng);
    Load(sv, ref);
    for (int step = 0; step < 40; ++step) {
      const bool two = n >= 2 && rng() % 2;
      const std::size_t room = n - (two ? 2 : 1);
      const std::size_t nc = std::min<std::size_t>(room, rng() % 3);
      const auto qs = Distinct(rng, n, (two ? 2 : 1) + nc);
      const std::vector<std::size_t> controls(qs.begin() + (two ? 2 : 1), qs.end());
      std::vector<int> list;
      for (std::size_t c : controls) list.push_back(static_cast<int>(c));
      if (two) {
        const auto u = reference::RandomUnitary(4, rng);
        G2 g(std::span<const cplx, 16>(u.data(), 16));
        AP p(sv, qs[0], qs[1]);
        if (nc == 0 && rng() % 2) {
          g.Inverse(p);
          reference::Mat4 adj(16);
          for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) adj[r * 4 + c] = std::conj(u[c * 4 + r]);
          reference::Apply2(ref, adj, qs[0], qs[1]);
        } else if (nc == 0) {
          g.Apply(p);
          reference::Apply2(ref, u, qs[0], qs[1]);
        } else {
          list.push_back(static_cast<int>(qs[0]));
          list.push_back(static_cast<int>(qs[1]));
          testing::internal::CaptureStdout();
          g.Control(p, list);
          EXPECT_EQ(testing::internal::GetCapturedStdout(), "Control for GPU\n");
          reference::Apply2(ref, u, qs[0], qs[1], controls);
        }
      } else {
        const auto u = reference::RandomUnitary(2, rng);
        G1 g(std::span<const cplx, 4>(u.data(), 4));
        AP p(sv, qs[0], 0);
        if (nc == 0) {
          g.Apply(p);
        } else {
          list.push_back(static_cast<int>(qs[0]));
          g.Control(p, list);
        }
        reference::Apply1(ref, u, qs[0], controls);
      }
    }
    EXPECT_LT(reference::MaxDiff(Peek(sv), ref), 1e-12) << "n=" << n;
  }
}

// The named gates' controlled forms: one control goes through the cached
// two-qubit gate with (control, target), two through cuStateVec controls.
TEST_F(GpuGates, ControlledNamedGatesMatchTheReference) {
  std::mt19937_64 rng(7);
  const reference::Mat2 x = {0, 1, 1, 0};
  SV sv;
  reference::State ref = reference::RandomState(4, rng);
  Load(sv, ref);
  GateX<double, kGpu> gx;
  AP p1(sv, 2, 0);
  testing::internal::CaptureStdout();
  gx.Control(p1, {2, 0});
  gx.Control(p1, {3, 1, 0});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "one-qubit gates print nothing";
  reference::Apply1(ref, x, 0, {2});
  reference::Apply1(ref, x, 0, {3, 1});
  EXPECT_LT(reference::MaxDiff(Peek(sv), ref), 1e-14);

  const std::vector<std::size_t> targets = {3, 0, 2};
  GateH<double, kGpu> gh;
  AP p2(sv, 0, 0);
  gh.Parallel(p2, targets);
  EXPECT_EQ(p2.target_, 2u);
  const double h = 1 / std::sqrt(2.0);
  for (std::size_t t : targets) reference::Apply1(ref, {h, h, h, -h}, t);
  EXPECT_LT(reference::MaxDiff(Peek(sv), ref), 1e-14);
}

// The two-qubit matrix's first qubit is the high bit of its index.
TEST_F(GpuGates, FirstQubitOfAPairIsTheHighBit) {
  const cplx cx[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  G2 g(std::span<const cplx, 16>(cx, 16));
  SV sv;
  sv.Resize(3);
  GateX<double, kGpu> x;
  AP px(sv, 2, 0);
  x.Apply(px);  // |100>
  AP p(sv, 2, 0);
  g.Apply(p);  // flips qubit 0 because qubit 2 is 1
  const auto s = Peek(sv);
  EXPECT_NEAR(std::abs(s[0b101]), 1.0, 1e-15);
}

TEST_F(GpuGates, OneCuStateVecCallAndNoAllocationPerGate) {
  SV sv;
  sv.Resize(5);
  // Even when cuStateVec wants a workspace, it draws it from the pool.
  vornemu_set_workspace_sizes(4096, -1);
  const auto before = Counters();
  const std::uint64_t apply_before = vornemu_calls("custatevecApplyMatrix");
  GateH<double, kGpu> h;
  GateRX<double, kGpu> rx(0.3);
  GateCX<double, kGpu> cx;
  for (std::size_t q = 0; q < 5; ++q) {
    AP p(sv, q, (q + 1) % 5);
    h.Apply(p);
    rx.Apply(p);
    cx.Apply(p);
  }
  AP p(sv, 0, 1);
  testing::internal::CaptureStdout();
  cx.Control(p, {4, 0, 1});
  h.Control(p, {4, 3, 2});
  testing::internal::GetCapturedStdout();
  sv.Synchronize();  // the workspaces go back to the pool in stream order
  const auto after = Counters();
  EXPECT_EQ(vornemu_calls("custatevecApplyMatrix") - apply_before, 17u);
  EXPECT_LE(after.pool_new_blocks - before.pool_new_blocks, 1u) << "one workspace block, reused in stream order";
  EXPECT_EQ(vornemu_calls("custatevecApplyMatrixGetWorkspaceSize"), 0u);
  EXPECT_EQ(after.mallocs, before.mallocs) << "no cudaMalloc, which would synchronise the device";
  EXPECT_EQ(after.live_allocations, before.live_allocations);
  EXPECT_EQ(after.h2d_copies + after.d2h_copies, before.h2d_copies + before.d2h_copies);
}

// A workspace cuStateVec asks for is freed on every path, failures included:
// drawn from the pool by cuStateVec, or, on a device without memory pools,
// allocated here.
TEST_F(GpuGates, WorkspacesAreReleasedEvenWhenTheCallFails) {
  for (const bool pools : {true, false}) {
    vornemu_reset();
    vornemu_set_memory_pools_supported(pools);
    SV sv;
    sv.Resize(3);
    vornemu_set_workspace_sizes(4096, -1);
    GateH<double, kGpu> h;
    AP p(sv, 1, 0);
    const auto before = Counters();
    h.Apply(p);
    vornemu_fail_call_at("custatevecApplyMatrix", 1, CUSTATEVEC_STATUS_EXECUTION_FAILED);
    ExpectError([&] { h.Apply(p); }, "cuStateVec error at ");
    sv.Synchronize();
    const auto after = Counters();
    EXPECT_EQ(after.mallocs - before.mallocs, pools ? 0u : 2u) << pools;
    EXPECT_EQ(after.frees - before.frees, pools ? 0u : 2u) << pools;
    EXPECT_EQ(after.live_allocations, before.live_allocations) << pools;
  }
}

TEST_F(GpuGates, ErrorTexts) {
  SV sv;
  sv.Resize(3);
  GateX<double, kGpu> x;
  AP p(sv, 2, 0);
  x.Apply(p);  // the last qubit is fine
  const cplx id[4] = {1, 0, 0, 1};
  G1 g(std::span<const cplx, 4>(id, 4));
  ExpectError([&] { g.ApplyGpu(sv, {3}, {}); }, "ApplyGpu: Target not allocated on Statevector");
  ExpectError([&] { g.ApplyGpu(sv, {0}, {1, 3}); }, "ApplyGpu: Target not allocated on Statevector");
  ExpectError([&] { g.ApplyGpu(sv, {-1}, {}); }, "ApplyGpu: Target not allocated on Statevector");
  // A qubit both target and control is cuStateVec's to refuse.
  ExpectError([&] { g.ApplyGpu(sv, {1}, {1}); }, "cuStateVec error at ");
  // The device call's failure names this file, the line and the status text.
  vornemu_fail_call_at("custatevecApplyMatrix", 1, CUSTATEVEC_STATUS_INTERNAL_ERROR);
  try {
    x.Apply(p);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("BaseOperationGPU.h:"), std::string::npos) << what;
    EXPECT_NE(what.find(" code=6 ("), std::string::npos) << what;
  }
}

// The factory's gates run on the GPU engine as on the CPU.
TEST_F(GpuGates, FactoryGatesApplyOnTheDevice) {
  GateFactory<double, kGpu> factory;
  factory.RegisterGate(from_proto::Gate::GateType::H);
  auto h = factory.CreateGate(from_proto::Gate::GateType::H, {});
  SV sv;
  sv.Resize(2);
  AP p(sv, 1, 0);
  h->Apply(p);
  const auto s = Peek(sv);
  EXPECT_NEAR(s[0].real(), 1 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(s[2].real(), 1 / std::sqrt(2.0), 1e-15);
}

}  // namespace
