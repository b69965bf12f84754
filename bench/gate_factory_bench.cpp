// Cost of obtaining a gate from the factory: a cache hit against building the
// gate, and the exact-value key against the six-decimal key it replaced.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "gates/GateFactory.h"

namespace {

using namespace orbitra;
using Factory = GateFactory<double, Backend::CPU>;
using G = from_proto::Gate;
using from_proto::ArgList;

ArgList Args(std::vector<double> v) {
  ArgList out;
  for (double d : v) out.push_back(std::make_shared<from_proto::ArgValue>(d));
  return out;
}

// The earlier key: std::to_string of each double.
std::string SixDecimalKey(G::GateType type, const ArgList& args) {
  std::string key = std::to_string(static_cast<int>(type));
  for (const auto& a : args) {
    key += "_";
    key += std::to_string(static_cast<const from_proto::ArgValue&>(*a).AsDouble());
  }
  return key;
}

void BM_KeySixDecimals(benchmark::State& state) {
  const ArgList args = Args({0.3141592653589793, 1.2345678901234567, -2.5});
  for (auto _ : state) benchmark::DoNotOptimize(SixDecimalKey(G::U3, args));
}
BENCHMARK(BM_KeySixDecimals);

void BM_KeyExact(benchmark::State& state) {
  const ArgList args = Args({0.3141592653589793, 1.2345678901234567, -2.5});
  for (auto _ : state) benchmark::DoNotOptimize(Factory::GenerateKey(G::U3, args));
}
BENCHMARK(BM_KeyExact);

void BM_HitRX(benchmark::State& state) {
  Factory f;
  f.RegisterGate(G::RX);
  const ArgList args = Args({0.3141592653589793});
  f.CreateGate(G::RX, args);
  for (auto _ : state) benchmark::DoNotOptimize(f.CreateGate(G::RX, args));
}
BENCHMARK(BM_HitRX);

// Hits spread over a full cache: the LRU touch on every lookup.
void BM_HitRXFullCache(benchmark::State& state) {
  Factory f;
  f.RegisterGate(G::RX);
  std::vector<ArgList> args;
  for (std::size_t i = 0; i < Factory::kDefaultCapacity; ++i) args.push_back(Args({0.001 * static_cast<double>(i)}));
  for (const auto& a : args) f.CreateGate(G::RX, a);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.CreateGate(G::RX, args[i]));
    i = (i + 7) & (Factory::kDefaultCapacity - 1);
  }
}
BENCHMARK(BM_HitRXFullCache);

// Every call builds: what a hit saves.
void BM_MissRX(benchmark::State& state) {
  Factory f(0);
  f.RegisterGate(G::RX);
  const ArgList args = Args({0.3141592653589793});
  for (auto _ : state) benchmark::DoNotOptimize(f.CreateGate(G::RX, args));
}
BENCHMARK(BM_MissRX);

// A variational sweep of new angles into a full cache: build, insert, evict.
void BM_SweepWithEviction(benchmark::State& state) {
  Factory f;
  f.RegisterGate(G::RX);
  double angle = 0;
  for (auto _ : state) {
    angle += 1e-9;
    benchmark::DoNotOptimize(f.CreateGate(G::RX, Args({angle})));
  }
}
BENCHMARK(BM_SweepWithEviction);

}  // namespace

BENCHMARK_MAIN();
