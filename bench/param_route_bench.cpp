// What a factory-served gate (rx, u3, ...) costs the backend before it is
// applied: the host's parameters turned into factory arguments and the
// cached gate looked up by them, against applying that gate to a small
// state. Wrapped is the route with one ArgValue per parameter that the
// plain doubles replaced.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "BenchState.h"
#include "backend/FactoryGates.h"
#include "backend/ParamsToArgs.h"
#include "gates/GateFactory.h"

namespace {

using namespace orbitra;
using Factory = GateFactory<double, Backend::CPU>;

// A factory set up as the backend sets up its own.
Factory& BackendFactory() {
  static Factory f = [] {
    Factory out;
    for (GateType type : kRegisteredGateTypes) out.RegisterGate(type);
    return out;
  }();
  return f;
}

std::vector<double> ParamsOf(const std::string& name) {
  return name == "u3" ? std::vector<double>{0.3, 1.1, -0.7} : std::vector<double>{0.3};
}

// The route as it was: one ArgValue per parameter, then the cache.
void Wrapped(benchmark::State& st, std::string name) {
  Factory& f = BackendFactory();
  const std::vector<double> params = ParamsOf(name);
  for (auto _ : st) {
    const GateType type = factory_gate_map_.find(name)->second;
    const std::vector<double> host = params;  // it took the parameters by value
    Factory::Args args;
    args.reserve(host.size());
    for (double v : host) args.push_back(std::make_shared<from_proto::ArgValue>(v));
    benchmark::DoNotOptimize(f.CreateGate(type, args));
  }
}

// The whole route of a task: name lookup, arguments, cache hit.
void Route(benchmark::State& st, std::string name) {
  Factory& f = BackendFactory();
  const std::vector<double> params = ParamsOf(name);
  for (auto _ : st) {
    const GateType type = factory_gate_map_.find(name)->second;
    benchmark::DoNotOptimize(f.CreateGate(type, paramsToArgs(params)));
  }
}

// The gate the route returns, applied to one qubit of an n-qubit state.
void Apply(benchmark::State& st, std::string name, std::size_t n) {
  bench::SV& sv = bench::SharedState(n, [n](bench::SV& s) { bench::FillGaussian(s, n, 1.0 / 32); });
  const auto gate = BackendFactory().CreateGate(factory_gate_map_.find(name)->second, paramsToArgs(ParamsOf(name)));
  for (auto _ : st) {
    ApplyParameters<double, Backend::CPU> p(sv, 3, 0);
    gate->Apply(p);
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::string name : {"rx", "u3"}) {
    benchmark::RegisterBenchmark(("Wrapped/" + name).c_str(), Wrapped, name);
    benchmark::RegisterBenchmark(("Route/" + name).c_str(), Route, name);
    for (const std::size_t n : {10, 20})
      benchmark::RegisterBenchmark(("Apply/" + name + "/n:" + std::to_string(n)).c_str(), Apply, name, n);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
