// One thread against two on the pool: a plain streaming copy and triad (the
// memory system's own gain from a second core) and the engine's sweeps, for
// 2^14 to 2^26 amplitudes, so the size below which a second thread does not
// pay can be read off. Bytes per case: 2 * state bytes per sweep (3 for the
// triad), reported as bytes_per_second.
//
//   build/bench/threads_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "BenchState.h"
#include "gates/Engine.h"
#include "support/ParallelFor.h"
#include "support/ThreadPool.h"
#include "support/rng/Xoshiro256Rng.h"

namespace {

using namespace orbitra;
using bench::SV;

SV& State(std::size_t n) {
  return bench::SharedState(n, [n](SV& sv) { bench::FillGaussian(sv, n, 1e-3); });
}

// Threads for this case; restored by the caller's next SetThreads.
void UseThreads(benchmark::State& st) {
  ThreadPool::Instance().SetThreads(static_cast<std::size_t>(st.range(1)));
}

std::size_t Bytes(std::size_t n) {
  return std::size_t{16} << n;
}

void BM_Copy(benchmark::State& st) {
  UseThreads(st);
  const auto n = static_cast<std::size_t>(st.range(0));
  AmplitudeStorage a, b;
  a.resize(std::size_t{1} << (n - 2));
  b.resize(std::size_t{1} << (n - 2));
  std::memset(static_cast<void*>(a.data()), 1, Bytes(n));
  for (auto _ : st) {
    ParallelFor(b.size(), kParallelGrainBlocks, [&](std::size_t s, std::size_t e) {
      std::memcpy(static_cast<void*>(b.data() + s), a.data() + s, (e - s) * sizeof(AmplitudeBlock));
    });
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 2 * Bytes(n)));
}

void BM_Triad(benchmark::State& st) {
  UseThreads(st);
  const auto n = static_cast<std::size_t>(st.range(0));
  const std::size_t doubles = std::size_t{2} << n;
  AmplitudeStorage a, b, c;
  for (auto* s : {&a, &b, &c}) s->resize(std::size_t{1} << (n - 2));
  auto* x = reinterpret_cast<double*>(a.data());
  auto* y = reinterpret_cast<const double*>(b.data());
  auto* z = reinterpret_cast<const double*>(c.data());
  for (auto _ : st) {
    ParallelFor(doubles, kParallelGrainBlocks * 8, [&](std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) x[i] = y[i] + 1.5 * z[i];
    });
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 3 * Bytes(n)));
}

void BM_Sweep1Q(benchmark::State& st) {
  UseThreads(st);
  const auto n = static_cast<std::size_t>(st.range(0));
  SV& sv = State(n);
  EngineMatrix<double, 1, Backend::CPU> m;
  const double c = std::cos(0.3), s = std::sin(0.3);
  m.Set(std::array<std::complex<double>, 4>{c, {0, -s}, {0, -s}, c});
  const std::size_t t = st.range(2) < 0 ? n - 1 : static_cast<std::size_t>(st.range(2));
  for (auto _ : st) {
    Engine1Q<double, Backend::CPU>::Apply(m, Kernel1Q::Generic, sv, t);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 2 * Bytes(n)));
}

void BM_Sweep2Q(benchmark::State& st) {
  UseThreads(st);
  const auto n = static_cast<std::size_t>(st.range(0));
  SV& sv = State(n);
  EngineMatrix<double, 2, Backend::CPU> m;
  std::array<std::complex<double>, 16> rows{};
  std::mt19937_64 rng(5);
  std::normal_distribution<double> g;
  for (auto& r : rows) r = {g(rng) * 0.5, g(rng) * 0.5};
  m.Set(rows);
  for (auto _ : st) {
    Engine2Q<double, Backend::CPU>::Apply(m, Kernel2Q::Generic, sv, 0, n - 1);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 2 * Bytes(n)));
}

void BM_Measure(benchmark::State& st) {
  UseThreads(st);
  const auto n = static_cast<std::size_t>(st.range(0));
  SV& sv = State(n);
  for (auto _ : st) {
    benchmark::DoNotOptimize(cpu_measure::ChunkTotals(sv.data_.data(), sv.data_.size()));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * Bytes(n)));
}

// 100 000 shots of a 24-qubit GHZ-like state: the totals pass, one draw per
// shot, and a second read of the two chunks that hold amplitudes.
void BM_SampleShots(benchmark::State& st) {
  UseThreads(st);
  SV sv;
  sv.Resize(24);
  sv.data_[0].re[0] = std::sqrt(0.5);
  sv.data_[sv.data_.size() - 1].re[3] = std::sqrt(0.5);
  Xoshiro256Rng rng(1);
  for (auto _ : st) benchmark::DoNotOptimize(sv.SampleIndices(&rng, static_cast<std::size_t>(st.range(0))));
}

void StreamArgs(benchmark::internal::Benchmark* b) {
  for (int n : {24, 26})
    for (int t : {1, 2}) b->Args({n, t});
}
void SweepArgs(benchmark::internal::Benchmark* b) {
  for (int n = 14; n <= 26; n += 2)
    for (int t : {1, 2}) b->Args({n, t, -1});
  for (int t : {1, 2}) b->Args({24, t, 0});
}
void SizeArgs(benchmark::internal::Benchmark* b) {
  for (int n = 14; n <= 26; n += 2)
    for (int t : {1, 2}) b->Args({n, t});
}

}  // namespace

BENCHMARK(BM_Copy)->Apply(StreamArgs)->UseRealTime();
BENCHMARK(BM_Triad)->Apply(StreamArgs)->UseRealTime();
BENCHMARK(BM_Sweep1Q)->Apply(SweepArgs)->UseRealTime();
BENCHMARK(BM_Sweep2Q)->Apply(SizeArgs)->UseRealTime();
BENCHMARK(BM_Measure)->Apply(SizeArgs)->UseRealTime();
BENCHMARK(BM_SampleShots)->ArgsProduct({{1, 100000}, {1, 2}})->UseRealTime();

BENCHMARK_MAIN();
