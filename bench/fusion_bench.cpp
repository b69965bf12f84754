// Gate fusion in the CPU engine, single-threaded: k-qubit dense sweeps against
// a plain streaming pass (which k pays), a controlled phase against CX on the
// same pair, and whole circuits fused with each limit, with and without
// cache blocking, against the same circuits one gate per sweep.

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "BenchState.h"
#include "gates/Engine.h"
#include "impl/gates/RunSteps.h"
#include "impl/gates/SweepDiagonal.h"
#include "impl/gates/SweepKQ.h"
#include "impl/gates/SweepRotation.h"
#include "impl/plan/FusionPlan.h"
#include "impl/plan/GateFusion.h"
#include "impl/plan/RotationPlan.h"
#include "support/SimdPath.h"
#include "tests/reference/DenseReference.h"

namespace {

using namespace orbitra;
using Cx = std::complex<double>;
using bench::SV;

// Every case of size n shares this one state, filled once with the real value 1/sqrt(dim_) in each
// lane. The timed sweeps then change it in place, so later cases start from whatever earlier ones
// left. That is harmless here, since only the time is measured.
SV& State(std::size_t n) {
  return bench::SharedState(n, [](SV& sv) {
    const double a = 1.0 / std::sqrt(static_cast<double>(sv.dim_));
    for (auto& b : sv.data_)
      for (int l = 0; l < 4; ++l) b.re[l] = a;
  });
}

// Bytes per run are iterations × 2 × blocks × 64. Each block holds four real and four imaginary
// doubles (64 bytes), read once and written once per sweep. A rate near Baseline's means the
// kernel runs at memory speed.
void Account(benchmark::State& st, std::size_t n) {
  bench::AccountSweeps(st, State(n));
}

void Baseline(benchmark::State& st, std::size_t n) {
  bench::StreamBaseline(st, State(n));
}

// The unitary is seeded by the qubit count alone. Low, high and mixed placements of the same m
// therefore sweep the same matrix, and their times differ only by where the qubits sit. The kernel
// is built before the timed loop, so only the sweep is measured.
void Dense(benchmark::State& st, std::size_t n, std::vector<std::size_t> qubits) {
  SV& sv = State(n);
  std::mt19937_64 rng(qubits.size());
  const kernels::DenseKQ k(qubits, reference::RandomUnitary(std::size_t{1} << qubits.size(), rng));
  for (auto _ : st) {
    kernels::SweepDense(k, sv.data_.data(), sv.data_.size());
    benchmark::ClobberMemory();
  }
  Account(st, n);
}

void PhaseMask(benchmark::State& st, std::size_t n, std::size_t a, std::size_t b) {
  SV& sv = State(n);
  // The mask has bits a and b set. For example, a=0 and b=23 give 1 | 1<<23. The phase e^{0.3i} is
  // the same one EngineControlledPhase uses, so the CP cases compare like with like.
  const kernels::PhaseMaskKQ k((std::size_t{1} << a) | (std::size_t{1} << b), std::polar(1.0, 0.3));
  for (auto _ : st) {
    kernels::SweepPhaseMask(k, sv.data_.data(), sv.data_.size());
    benchmark::ClobberMemory();
  }
  Account(st, n);
}

// The gate-by-gate engine's forms of CX and of a controlled phase (a 2x2
// matrix with one control).
void EngineCX(benchmark::State& st, std::size_t n, std::size_t c, std::size_t t) {
  SV& sv = State(n);
  EngineMatrix<double, 2, Backend::CPU> m;
  // The 16 entries are a 4x4 row-major permutation that exchanges the last two basis states.
  // Kernel2Q::CX selects the engine's CX path for it.
  m.Set({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0});
  for (auto _ : st) {
    Engine2Q<double, Backend::CPU>::Apply(m, Kernel2Q::CX, sv, c, t);
    benchmark::ClobberMemory();
  }
  Account(st, n);
}

void EngineControlledPhase(benchmark::State& st, std::size_t n, std::size_t c, std::size_t t) {
  SV& sv = State(n);
  EngineMatrix<double, 1, Backend::CPU> m;
  // The matrix is diag(1, e^{0.3i}), run through the generic controlled 1-qubit path with both
  // qubits passed as ints.
  m.Set({1, 0, 0, std::polar(1.0, 0.3)});
  const std::vector<int> qubits = {static_cast<int>(c), static_cast<int>(t)};
  for (auto _ : st) {
    Engine1Q<double, Backend::CPU>::Control(m, Kernel1Q::Generic, sv, qubits);
    benchmark::ClobberMemory();
  }
  Account(st, n);
}

// The matrix is row-major over the targets. Controls are kept apart so that ApplicationGate and
// ApplyAlone can treat them separately.
struct Gate {
  std::vector<Cx> matrix;
  std::vector<std::size_t> targets, controls;
};

// The seed is fixed, so each width gets the same angles on every run. Each layer puts H, an X
// rotation, a Y rotation and a Z rotation on every qubit, with half-angles drawn from (-1.57,
// 1.57). CX and CZ then alternate parity in a brickwork. For n=6, layer 0 has CX on
// (0,1),(2,3),(4,5) and CZ on (1,2),(3,4); layer 1 swaps the parities. That makes 24 + 5 = 29
// gates per layer, or 580 at depth 20.
std::vector<Gate> Layered(std::size_t n, std::size_t depth) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> a(-3.14, 3.14);
  const double s = 1 / std::sqrt(2.0);
  const Cx i(0, 1);
  std::vector<Gate> g;
  for (std::size_t layer = 0; layer < depth; ++layer) {
    for (std::size_t q = 0; q < n; ++q) {
      const double x = a(rng) / 2, y = a(rng) / 2, z = a(rng) / 2;
      g.push_back({{s, s, s, -s}, {q}, {}});
      g.push_back({{std::cos(x), -i * std::sin(x), -i * std::sin(x), std::cos(x)}, {q}, {}});
      g.push_back({{std::cos(y), -std::sin(y), std::sin(y), std::cos(y)}, {q}, {}});
      g.push_back({{std::exp(-i * z), 0, 0, std::exp(i * z)}, {q}, {}});
    }
    for (std::size_t q = layer % 2; q + 1 < n; q += 2) g.push_back({{0, 1, 1, 0}, {q + 1}, {q}});
    for (std::size_t q = 1 - layer % 2; q + 1 < n; q += 2) g.push_back({{1, 0, 0, -1}, {q + 1}, {q}});
  }
  return g;
}

// X on qubits 0 and n-1 comes first. Then, from the top qubit down, each qubit j gets H followed
// by a controlled phase π/2^(j-k) from every lower qubit k. Swaps of i with n-1-i reverse the
// order at the end. For n=20 this is 2 + 20 + 190 + 10 = 222 gates.
std::vector<Gate> Qft(std::size_t n) {
  const double s = 1 / std::sqrt(2.0);
  std::vector<Gate> g;
  g.push_back({{0, 1, 1, 0}, {0}, {}});
  g.push_back({{0, 1, 1, 0}, {n - 1}, {}});
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = n - 1 - i;
    g.push_back({{s, s, s, -s}, {j}, {}});
    for (std::size_t k = 0; k < j; ++k)
      g.push_back({{1, 0, 0, std::polar(1.0, M_PI / std::pow(2.0, static_cast<double>(j - k)))}, {j}, {k}});
  }
  for (std::size_t i = 0; i < n / 2; ++i)
    g.push_back({{1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}, {i, n - 1 - i}, {}});
  return g;
}

// A gate the fusion code classifies as a phase mask costs one phase-mask sweep, with the mask
// built from its qubits and its phase taken from the last diagonal entry. A controlled gate that
// is not opaque runs as its expanded matrix over all its qubits. The source matrix with its
// control mask is swept only when there are no controls or the gate is opaque.
void ApplyAlone(const FusionGate& g, const Gate& src, SV& sv) {
  if (fusion::IsPhaseMask(g)) {
    std::size_t mask = 0;
    for (std::size_t q : g.qubits) mask |= std::size_t{1} << q;
    return kernels::SweepPhaseMask(kernels::PhaseMaskKQ(mask, g.diag.back()), sv.data_.data(), sv.data_.size());
  }
  kernels::DenseKQ k(src.targets, src.matrix);
  for (std::size_t c : src.controls) k.control_mask |= std::size_t{1} << c;
  if (src.controls.empty() || g.opaque)
    kernels::SweepDense(k, sv.data_.data(), sv.data_.size());
  else
    kernels::SweepDense(kernels::DenseKQ(g.qubits, g.rows), sv.data_.data(), sv.data_.size());
}

// limits.dense == 0: every gate alone. Rotations: Off, the engine's choice by
// cost, or the rotation plan whenever it takes the circuit.
enum class Rotations { Off, Cheaper, Always };

// Gate construction and planning happen inside the timed loop, so each case's time includes what
// planning costs. This is what the Small cases measure. The "sweeps" counter reports how many
// gates or fused operations the last run executed.
void Circuit(benchmark::State& st, std::size_t n, const std::vector<Gate>& circuit, FusionLimits limits,
             PlanOptions options, Rotations rotations = Rotations::Off) {
  SV& sv = State(n);
  std::size_t sweeps = 0;
  for (auto _ : st) {
    // Even when every gate runs alone, the gates are still built against limits {4, 10}, not the
    // zero limits that select this mode.
    const FusionLimits build = limits.dense == 0 ? FusionLimits{4, 10} : limits;
    std::vector<FusionGate> gates;
    for (const Gate& g : circuit)
      gates.push_back(ApplicationGate(g.matrix, g.controls, g.targets.data(), g.targets.size(), build));
    if (limits.dense == 0) {
      for (std::size_t i = 0; i < gates.size(); ++i) ApplyAlone(gates[i], circuit[i], sv);
      sweeps = gates.size();
    } else {
      auto ops = FuseGates(gates, limits);
      // With Always, the rotation plan replaces the fused plan whenever PlanRotations returns one.
      // With Cheaper, it does so only if PlanCost rates it lower.
      if (rotations != Rotations::Off)
        if (auto planned = PlanRotations(gates, limits, n);
            planned && (rotations == Rotations::Always || PlanCost(*planned, gates) < PlanCost(ops, gates)))
          ops = std::move(*planned);
      sweeps = ops.size();
      // RunPlan calls back with a gate index for any gate it hands back to be run alone, and
      // ApplyAlone applies it on the same state.
      RunPlan(
          ops, gates, sv.data_.data(), sv.data_.size(), [&](std::size_t i) { ApplyAlone(gates[i], circuit[i], sv); },
          options);
    }
    benchmark::ClobberMemory();
  }
  st.counters["sweeps"] = static_cast<double>(sweeps);
}

// A rotation pass on k block-level qubits (and the lanes when `lanes`),
// read and written in place.
kernels::RotationKQ RotationPass(std::size_t n, std::size_t k, bool lanes) {
  kernels::RotationKQ r;
  r.k = k;
  for (std::size_t j = 0; j < k; ++j) {
    // The four lanes of a block hold the two lowest qubits, so block bit pos is qubit pos+2. For
    // n=24 and k=3, pos is 19,20,21 and the qubits are 21,22,23.
    r.pos[j] = (n - 2) - k + j;  // the highest qubits, ascending
    r.qubits[j] = r.pos[j] + 2;
    r.t[j] = 0.1 + 0.2 * static_cast<double>(j);
  }
  // Each of the 2^k combinations c gets the block offset made of the pos bits that are set in c.
  // For example, with k=2 and pos 20,21, c=3 gives (1<<20)|(1<<21). Load and store are equal, so
  // the pass writes back in place.
  for (std::size_t c = 0; c < (std::size_t{1} << k); ++c) {
    std::size_t off = 0;
    for (std::size_t j = 0; j < k; ++j)
      if ((c >> j) & 1) off |= std::size_t{1} << r.pos[j];
    r.load[c] = r.store[c] = off;
  }
  r.lanes = lanes;
  r.lane_t[0] = 0.3;
  r.lane_t[1] = -0.4;
  // The lane permutation is the identity on all eight entries, so the lane rotation moves no data
  // between lanes.
  for (std::int32_t f = 0; f < 8; ++f) r.lane_in[f] = r.lane_out[f] = f;
  return r;
}

void Rotation(benchmark::State& st, std::size_t n, std::size_t k, bool lanes) {
  SV& sv = State(n);
  const kernels::RotationKQ r = RotationPass(n, k, lanes);
  for (auto _ : st) {
    kernels::SweepRotation(r, sv.data_.data(), sv.data_.size());
    benchmark::ClobberMemory();
  }
  Account(st, n);
}

// Each benchmark runs three times and reports only the aggregates, in milliseconds. The default
// minimum time per repetition is 0.2 s.
void Register(const std::string& name, std::size_t n, auto fn, double min_time = 0.2) {
  auto* b = benchmark::RegisterBenchmark((name + "/n:" + std::to_string(n)).c_str(), fn);
  b->Unit(benchmark::kMillisecond)->MinTime(min_time)->Repetitions(3)->ReportAggregatesOnly(true);
}

void RegisterAll() {
  const std::size_t n = 24, top = n - 1;
  Register("Baseline", n, [](benchmark::State& st) { Baseline(st, 24); });
  // In the second-level cache: the arithmetic alone.
  Register(
      "Baseline", 14, [](benchmark::State& st) { Baseline(st, 14); }, 0.05);
  for (std::size_t m = 1; m <= 5; ++m) {
    std::vector<std::size_t> high;
    // At 14 qubits the whole state fits in cache, so these cases time the arithmetic alone. For
    // m=3 the qubits are 13, 12, 11.
    for (std::size_t j = 0; j < m; ++j) high.push_back(13 - j);
    Register(
        "Dense/m:" + std::to_string(m) + "/high", 14, [high](benchmark::State& st) { Dense(st, 14, high); }, 0.05);
  }
  for (std::size_t m = 1; m <= 6; ++m) {
    std::vector<std::size_t> low, high, mixed;
    for (std::size_t j = 0; j < m; ++j) {
      low.push_back(j);
      high.push_back(top - j);
      // Mixed alternates between the lowest and highest qubits. For m=4 it gives 0, 23, 1, 22.
      mixed.push_back(j % 2 == 0 ? j / 2 : top - j / 2);
    }
    for (const auto& [tag, qs] : {std::pair{"low", low}, std::pair{"high", high}, std::pair{"mixed", mixed}})
      Register("Dense/m:" + std::to_string(m) + "/" + tag, n, [qs](benchmark::State& st) { Dense(st, 24, qs); });
  }
  // The pairs are: adjacent low qubits, the lowest with the top, qubit 2 with the top, and the two
  // highest.
  const std::size_t pairs[][2] = {{0, 1}, {0, top}, {2, top}, {top - 1, top}};
  for (const auto& p : pairs) {
    const std::string at = "/q:" + std::to_string(p[0]) + "," + std::to_string(p[1]);
    const std::size_t a = p[0], b = p[1];
    Register("CX" + at, n, [a, b](benchmark::State& st) { EngineCX(st, 24, a, b); });
    Register("CP/gate-by-gate" + at, n, [a, b](benchmark::State& st) { EngineControlledPhase(st, 24, a, b); });
    Register("CP/phase-mask" + at, n, [a, b](benchmark::State& st) { PhaseMask(st, 24, a, b); });
  }
  struct Case {
    std::string name;
    std::size_t n;
    std::vector<Gate> gates;
  };
  // Small states: what planning costs where sweeps are cheap.
  for (std::size_t w : {6, 8, 10, 12, 14}) {
    const auto gates = Layered(w, 20);
    Register("Small/Layered/alone", w, [w, gates](benchmark::State& st) {
      // Limits {0, 0} select the gate-by-gate mode. Here, PlanOptions{15, false} is not used by
      // Circuit's gate-by-gate branch.
      Circuit(st, w, gates, {0, 0}, {15, false});
    });
    Register("Small/Layered/fused", w, [w, gates](benchmark::State& st) {
      Circuit(st, w, gates, {5, 10}, {16, true});
    });
    Register("Small/Layered/rotations", w, [w, gates](benchmark::State& st) {
      Circuit(st, w, gates, {5, 10}, {16, true}, Rotations::Always);
    });
  }
  for (std::size_t w : {14, 16, 18}) {
    const auto gates = Layered(w, 20);
    for (const auto& [tag, r] : {std::pair{"fused", Rotations::Off}, std::pair{"rotations", Rotations::Always}})
      Register("Mid/Layered/" + std::string(tag), w, [w, gates, r](benchmark::State& st) {
        Circuit(st, w, gates, {5, 10}, {16, true}, r);
      });
  }
  const Case cases[] = {{"Layered", 20, Layered(20, 20)}, {"QFT", 20, Qft(20)}, {"QFT", 24, Qft(24)}};
  for (const Case& c : cases) {
    const std::size_t w = c.n;
    const auto gates = c.gates;
    // At 24 qubits a single run is long, so the minimum time rises to 1 s.
    const double t = w >= 24 ? 1.0 : 0.3;
    Register(
        c.name + "/alone", w,
        [w, gates](benchmark::State& st) {
          Circuit(st, w, gates, {0, 0}, {15, false});
        },
        t);
    for (const auto& [tag, r] : {std::pair{"rotations", Rotations::Always}, std::pair{"engine", Rotations::Cheaper}})
      Register(
          c.name + "/" + tag, w,
          [w, gates, r](benchmark::State& st) {
            Circuit(st, w, gates, {5, 10}, {16, true}, r);
          },
          t);
    for (std::size_t k = 2; k <= 5; ++k)
      for (std::size_t chunk : {0, 16}) {
        const FusionLimits limits{k, 10};
        // Chunk 0 stands for blocking off. The first option is still set to 16 there, so only the
        // second field differs from the chunk-16 case.
        const PlanOptions options{chunk == 0 ? 16 : chunk, chunk != 0};
        Register(
            c.name + "/k:" + std::to_string(k) + "/chunk:" + std::to_string(chunk), w,
            [w, gates, limits, options](benchmark::State& st) { Circuit(st, w, gates, limits, options); }, t);
      }
    // The dense limit stays at 5 while the second limit varies. This shows its effect on the same
    // circuit.
    for (std::size_t kd : {4, 6, 14})
      Register(
          c.name + "/k:5/diagonal:" + std::to_string(kd), w,
          [w, gates, kd](benchmark::State& st) {
            Circuit(st, w, gates, {5, kd}, {16, true});
          },
          t);
    // These cases sweep the first PlanOptions value below and above the default 16, with rotation
    // plans always taken.
    for (std::size_t chunk : {12, 13, 14, 15})
      Register(
          c.name + "/rotations/chunk:" + std::to_string(chunk), w,
          [w, gates, chunk](benchmark::State& st) {
            Circuit(st, w, gates, {5, 10}, {chunk, true}, Rotations::Always);
          },
          t);
    for (std::size_t chunk : {13, 14, 15, 17, 18})
      Register(
          c.name + "/k:5/chunk:" + std::to_string(chunk), w,
          [w, gates, chunk](benchmark::State& st) {
            Circuit(st, w, gates, {5, 10}, {chunk, true});
          },
          t);
  }
  // The two instruction paths side by side (run with
  // --benchmark_filter=Simd/ --benchmark_enable_random_interleaving=true).
  for (const bool wide : {false, true}) {
    const std::string path = wide ? "Simd/avx512/" : "Simd/avx2/";
    for (std::size_t w : {14, 20, 24})
      for (std::size_t k = 1; k <= 3; ++k)
        for (const bool lanes : {false, true}) {
          if (lanes && k == 3) continue;
          Register(path + "Rotation/k:" + std::to_string(k) + (lanes ? "+lanes" : ""), w,
                   [w, k, lanes, wide](benchmark::State& st) {
                     // The path is set inside each run, not once at registration. With random
                     // interleaving, another case may have switched it in between.
                     simd::SetUseAvx512(wide);
                     Rotation(st, w, k, lanes);
                   });
        }
    const Case circuits[] = {
        {"Layered", 20, Layered(20, 20)}, {"Layered", 24, Layered(24, 20)}, {"QFT", 20, Qft(20)}, {"QFT", 24, Qft(24)}};
    for (const Case& c : circuits) {
      const std::size_t w = c.n;
      const auto gates = c.gates;
      Register(
          path + c.name + "/engine", w,
          [w, gates, wide](benchmark::State& st) {
            simd::SetUseAvx512(wide);
            Circuit(st, w, gates, {5, 10}, {16, true}, Rotations::Cheaper);
          },
          w >= 24 ? 1.0 : 0.3);
    }
  }
}

// The two instruction paths in strict alternation (ABBA), one sample each
// at a time, so load that drifts over seconds on a shared machine hits both
// alike: medians of each and the median of the per-round ratios.
void SimdPairs(std::size_t rounds) {
  struct Case {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Case> cases;
  for (std::size_t w : {14, 20, 24})
    for (std::size_t k = 1; k <= 3; ++k)
      for (const bool lanes : {false, true}) {
        if (lanes && k == 3) continue;
        // Kernels are held by shared_ptr so that the copyable std::function shares one kernel
        // instead of copying it.
        auto r = std::make_shared<kernels::RotationKQ>(RotationPass(w, k, lanes));
        // On a 14-qubit state one pass is too short to time alone. It is repeated 200 times, or 50
        // for the dense cases, so each sample is long enough for the clock.
        const std::size_t reps = w <= 14 ? 200 : 1;
        cases.push_back({"rotation pass k:" + std::to_string(k) + (lanes ? "+lanes" : "") + " n:" + std::to_string(w),
                         [w, r, reps] {
                           SV& sv = State(w);
                           for (std::size_t i = 0; i < reps; ++i)
                             kernels::SweepRotation(*r, sv.data_.data(), sv.data_.size());
                         }});
      }
  for (std::size_t w : {14, 20})
    for (std::size_t m = 2; m <= 5; ++m) {
      std::vector<std::size_t> high;
      for (std::size_t j = 0; j < m; ++j) high.push_back(w - 1 - j);
      std::mt19937_64 rng(m);
      auto k = std::make_shared<kernels::DenseKQ>(high, reference::RandomUnitary(std::size_t{1} << m, rng));
      const std::size_t reps = w <= 14 ? 50 : 1;
      cases.push_back({"dense m:" + std::to_string(m) + " n:" + std::to_string(w), [w, k, reps] {
                         SV& sv = State(w);
                         for (std::size_t i = 0; i < reps; ++i)
                           kernels::SweepDense(*k, sv.data_.data(), sv.data_.size());
                       }});
    }
  // The engine's plan, and fused products alone (rotation passes off).
  for (const auto& [name, w, gates, rotations] :
       {std::tuple{"layered depth 20", 20, Layered(20, 20), true},
        std::tuple{"layered depth 20", 24, Layered(24, 20), true}, std::tuple{"QFT", 20, Qft(20), true},
        std::tuple{"QFT", 24, Qft(24), true}, std::tuple{"layered, products only", 20, Layered(20, 20), false},
        std::tuple{"layered, products only", 24, Layered(24, 20), false},
        std::tuple{"QFT, products only", 24, Qft(24), false}}) {
    // The tuple deduces w as int, so it is cast once for the sizes below.
    const std::size_t n = static_cast<std::size_t>(w);
    cases.push_back(
        {std::string(name) + " n:" + std::to_string(n), [n, g = gates, rotations = rotations] {
           const FusionLimits limits{5, 10};
           std::vector<FusionGate> fg;
           for (const Gate& x : g)
             fg.push_back(ApplicationGate(x.matrix, x.controls, x.targets.data(), x.targets.size(), limits));
           auto ops = FuseGates(fg, limits);
           if (rotations)
             if (auto planned = PlanRotations(fg, limits, n); planned && PlanCost(*planned, fg) < PlanCost(ops, fg))
               ops = std::move(*planned);
           SV& sv = State(n);
           RunPlan(
               ops, fg, sv.data_.data(), sv.data_.size(), [&](std::size_t i) { ApplyAlone(fg[i], g[i], sv); },
               PlanOptions{16, true});
         }});
  }
  // Each call switches the instruction path first and then times a single run in milliseconds. The
  // samples therefore depend on the path being set just before each run.
  auto time = [](const Case& c, bool wide) {
    simd::SetUseAvx512(wide);
    const auto t0 = std::chrono::steady_clock::now();
    c.run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  // v is taken by value, so sorting leaves the caller's samples untouched. For an even count this
  // picks the upper middle. The default of 21 rounds is odd, giving the true median.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%-32s %12s %12s %14s\n", "case (1 thread)", "AVX2 ms", "AVX-512 ms", "AVX-512/AVX2");
  for (const Case& c : cases) {
    // One untimed run on each path warms the caches and the shared state before the recorded
    // rounds.
    time(c, false);
    time(c, true);
    std::vector<double> narrow, wide, ratio;
    for (std::size_t i = 0; i < rounds; ++i) {
      // Even rounds run AVX2 then AVX-512, and odd rounds the reverse. A drift that favours
      // whichever runs second then affects both paths alike.
      const bool first_wide = i % 2 == 1;
      double a = 0, b = 0;
      if (first_wide) {
        b = time(c, true);
        a = time(c, false);
      } else {
        a = time(c, false);
        b = time(c, true);
      }
      narrow.push_back(a);
      wide.push_back(b);
      // The ratio is taken per round, from samples taken moments apart. A median above 1 means the
      // AVX-512 path was slower.
      ratio.push_back(b / a);
    }
    std::printf("%-32s %12.4f %12.4f %14.3f\n", c.name.c_str(), median(narrow), median(wide), median(ratio));
    std::fflush(stdout);
  }
  // The path is put back to what the CPU supports. Otherwise the last case's choice would stay in
  // effect.
  simd::SetUseAvx512(simd::CpuHasAvx512());
}

}  // namespace

int main(int argc, char** argv) {
  // "--simd-pairs [rounds]" bypasses Google Benchmark and prints its own table, with 21 rounds by
  // default. A non-numeric round count makes std::stoul throw.
  if (argc > 1 && std::string(argv[1]) == "--simd-pairs") {
    SimdPairs(argc > 2 ? static_cast<std::size_t>(std::stoul(argv[2])) : 21);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
