// Remapping in the CPU engine: whole circuits planned as the backend plans a
// flush, with remapping off (every pass over the qubits above the chunk goes
// to memory) and on, with the memory passes each plan makes.
//
//   build/bench/remap_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
//   build/bench/remap_bench --passes     # passes per layer of the layered circuit, 16 to 30 qubits (no run)
// Where the CPU has AVX-512, Layered/plain-rot3 runs the plan with rotation
// passes of at most three block-level qubits (the AVX2 plan) beside it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchState.h"
#include "impl/gates/RunFlush.h"
#include "impl/plan/FlushPlan.h"

namespace {

using namespace orbitra;
using Cx = std::complex<double>;

constexpr std::size_t kDepth = 20;

// The peer benchmark's layered circuit: an RX or RY and an RZ on every
// qubit per layer, then CX and CZ brickwork (bench/peers/circuits.py).
std::vector<FusionGate> Layered(std::size_t n, const FusionLimits& limits) {
  std::mt19937_64 rng(n);
  std::uniform_real_distribution<double> a(-M_PI, M_PI);
  const Cx i(0, 1);
  std::vector<FusionGate> g;
  auto one = [&](std::vector<Cx> m, std::size_t q) { g.push_back(ApplicationGate(m, {}, &q, 1, limits)); };
  for (std::size_t layer = 0; layer < kDepth; ++layer) {
    for (std::size_t q = 0; q < n; ++q) {
      const double x = a(rng) / 2, z = a(rng) / 2;
      if (rng() % 2)
        one({std::cos(x), -i * std::sin(x), -i * std::sin(x), std::cos(x)}, q);
      else
        one({std::cos(x), -std::sin(x), std::sin(x), std::cos(x)}, q);
      one({std::exp(-i * z), 0, 0, std::exp(i * z)}, q);
    }
    for (std::size_t q = layer % 2; q + 1 < n; q += 2) {
      const std::size_t t = q + 1;
      g.push_back(ApplicationGate({0, 1, 1, 0}, {q}, &t, 1, limits));
    }
    for (std::size_t q = (layer + 1) % 2; q + 1 < n; q += 2) {
      const std::size_t t = q + 1;
      g.push_back(ApplicationGate({1, 0, 0, -1}, {q}, &t, 1, limits));
    }
  }
  return g;
}

std::vector<FusionGate> Qft(std::size_t n, const FusionLimits& limits) {
  const double s = 1 / std::sqrt(2.0);
  std::vector<FusionGate> g;
  for (std::size_t q : {std::size_t{0}, n - 1}) g.push_back(ApplicationGate({0, 1, 1, 0}, {}, &q, 1, limits));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = n - 1 - i;
    g.push_back(ApplicationGate({s, s, s, -s}, {}, &j, 1, limits));
    for (std::size_t k = 0; k < j; ++k)
      g.push_back(ApplicationGate({1, 0, 0, std::polar(1.0, M_PI / std::pow(2.0, static_cast<double>(j - k)))}, {k}, &j,
                                  1, limits));
  }
  for (std::size_t i = 0; i < n / 2; ++i) {
    const std::size_t t[2] = {i, n - 1 - i};
    g.push_back(ApplicationGate({1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}, {}, t, 2, limits));
  }
  return g;
}

// rotation: block-level qubits per rotation pass, 0 for what this CPU takes.
FlushOptions Options(bool remap, std::size_t rotation = 0) {
  FlushOptions o;
  o.limits = CpuFlushOptions().limits;
  if (rotation != 0) o.limits.rotation = rotation;
  o.plan.remapping = remap;
  return o;
}

void Circuit(benchmark::State& st, std::size_t n, bool layered, bool remap, std::size_t rotation = 0) {
  bench::SV& sv = bench::SharedState(n, [](bench::SV& s) {
    const double a = 1.0 / std::sqrt(static_cast<double>(s.dim_));
    for (auto& b : s.data_)
      for (int l = 0; l < 4; ++l) b.re[l] = a;
  });
  const FlushOptions o = Options(remap, rotation);
  double passes = 0.0;
  for (auto _ : st) {
    const std::vector<FusionGate> gates = layered ? Layered(n, o.limits) : Qft(n, o.limits);
    FlushPlan plan = PlanFlush(gates, n, sv.data_.size(), o);
    passes = RunFlush(
        plan, gates, sv.data_.data(), sv.data_.size(), [](std::size_t) {}, o.plan);
    benchmark::ClobberMemory();
  }
  st.counters["passes"] = passes;
  if (layered) st.counters["passes/layer"] = passes / kDepth;
}

// Plain and remapped plans, and the one the plug-in takes on this CPU.
void PrintPasses() {
  std::printf("layered circuit, depth %zu: memory passes per layer\nqubits  plain  remapped  taken\n", kDepth);
  for (std::size_t n = 16; n <= 30; ++n) {
    const std::size_t nblocks = std::size_t{1} << (n - 2);
    const FlushOptions cpu = CpuFlushOptions();
    const auto gates = Layered(n, cpu.limits);
    const double plain = PlanFlush(gates, n, nblocks, Options(false)).passes / kDepth;
    const double remapped = PlanFlush(gates, n, nblocks, Options(true)).passes / kDepth;
    std::printf("%6zu  %5.2f  %8.2f  %5.2f\n", n, plain, remapped, cpu.plan.remapping ? remapped : plain);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--passes") == 0) {
      PrintPasses();
      return 0;
    }
  for (std::size_t n : {20, 22, 24, 26, 28})
    for (bool remap : {false, true}) {
      const std::string tag = remap ? "remap" : "plain";
      benchmark::RegisterBenchmark(("Layered/" + tag + "/n:" + std::to_string(n)).c_str(),
                                   [n, remap](benchmark::State& st) { Circuit(st, n, true, remap); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
      // The AVX2 plan's three-qubit rotation passes on the AVX-512 kernels.
      if (simd::UseAvx512() && !remap)
        benchmark::RegisterBenchmark(("Layered/plain-rot3/n:" + std::to_string(n)).c_str(),
                                     [n](benchmark::State& st) { Circuit(st, n, true, false, 3); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
      if (n >= 24)
        benchmark::RegisterBenchmark(("QFT/" + tag + "/n:" + std::to_string(n)).c_str(),
                                     [n, remap](benchmark::State& st) { Circuit(st, n, false, remap); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
