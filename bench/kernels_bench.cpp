// Single-threaded throughput of the CPU engine's sweeps against a plain
// streaming pass over a buffer of the same size, measured in the same run.
// Every case counts 2 * state bytes per sweep (each byte read and written
// once); scripts/bench-kernels turns the medians into fractions of the
// baseline.

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchState.h"
#include "gates/Engine.h"

namespace {

using namespace orbitra;
using bench::SV;

// One state per size, shared by all cases of that size.
SV& State(std::size_t n) {
  // The fill lambda is handed to the shared-state helper together with n, so every case of one
  // size works on the same amplitudes and successive sweeps keep transforming them in place.
  return bench::SharedState(
      n, [n](SV& sv) { bench::FillGaussian(sv, n, 1.0 / std::sqrt(2.0 * static_cast<double>(sv.dim_))); });
}

// Returns a general 2x2 unitary, row-major, from three angles drawn in [-3, 3). Each call consumes
// three draws, so two calls on one generator give different matrices.
std::array<std::complex<double>, 4> Unitary2(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> a(-3, 3);
  const double th = a(rng), ph = a(rng), la = a(rng);
  const std::complex<double> i(0, 1);
  return {std::cos(th / 2), -std::exp(i * la) * std::sin(th / 2), std::exp(i * ph) * std::sin(th / 2),
          std::exp(i * (ph + la)) * std::cos(th / 2)};
}

// Seeding with kind + 1 makes each kind's matrix the same on every run; only the default case
// draws from the generator. c and s are taken at 0.3, a half-angle, so RX, RY and RZ rotate by
// 0.6, matching the Phase gate's 0.6.
EngineMatrix<double, 1, Backend::CPU> Matrix1(Kernel1Q kind) {
  std::mt19937_64 rng(static_cast<int>(kind) + 1);
  const std::complex<double> i(0, 1);
  const double c = std::cos(0.3), s = std::sin(0.3), h = 1 / std::sqrt(2.0);
  std::array<std::complex<double>, 4> rows;
  switch (kind) {
    case Kernel1Q::X:
      rows = {0, 1, 1, 0};
      break;
    case Kernel1Q::Y:
      rows = {0, -i, i, 0};
      break;
    case Kernel1Q::Z:
      rows = {1, 0, 0, -1};
      break;
    case Kernel1Q::H:
      rows = {h, h, h, -h};
      break;
    case Kernel1Q::Phase:
      rows = {1, 0, 0, std::exp(i * 0.6)};
      break;
    case Kernel1Q::RX:
      rows = {c, -i * s, -i * s, c};
      break;
    case Kernel1Q::RY:
      rows = {c, -s, s, c};
      break;
    case Kernel1Q::RZ:
      rows = {std::exp(-i * 0.3), 0, 0, std::exp(i * 0.3)};
      break;
    default:
      rows = Unitary2(rng);
  }
  EngineMatrix<double, 1, Backend::CPU> m;
  m.Set(rows);
  return m;
}

// Builds a row-major 4x4. For CX, entries 11 and 14 swap basis states 2 and 3. Every kind other
// than Generic and CX takes the else branch and gets the diagonal 1, 1, 1, -1.
EngineMatrix<double, 2, Backend::CPU> Matrix2(Kernel2Q kind) {
  std::array<std::complex<double>, 16> rows{};
  std::mt19937_64 rng(99);
  if (kind == Kernel2Q::Generic) {
    // Kronecker product of two unitaries: unitary, so repeated sweeps keep the norm.
    const auto a = Unitary2(rng), b = Unitary2(rng);
    // Row and column split into a high bit, which indexes a, and a low bit, which indexes b. For
    // example, r = 2 and c = 3 give a[1*2+1] * b[0*2+1].
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) rows[r * 4 + c] = a[(r >> 1) * 2 + (c >> 1)] * b[(r & 1) * 2 + (c & 1)];
  } else {
    rows[0] = rows[5] = 1;
    if (kind == Kernel2Q::CX) {
      rows[11] = rows[14] = 1;
    } else {
      rows[10] = 1;
      rows[15] = -1;
    }
  }
  EngineMatrix<double, 2, Backend::CPU> m;
  m.Set(rows);
  return m;
}

void Account(benchmark::State& st, std::size_t n) {
  bench::AccountSweeps(st, State(n));
}

void Baseline(benchmark::State& st, std::size_t n) {
  bench::StreamBaseline(st, State(n));
}

// Each iteration overwrites the shared state. ClobberMemory makes its stores observable, so the
// sweep cannot be dropped as dead work.
void Sweep1(benchmark::State& st, std::size_t n, Kernel1Q kind, std::size_t t) {
  SV& sv = State(n);
  const auto m = Matrix1(kind);
  for (auto _ : st) {
    Engine1Q<double, Backend::CPU>::Apply(m, kind, sv, t);
    benchmark::ClobberMemory();
  }
  Account(st, n);
}

void Sweep2(benchmark::State& st, std::size_t n, Kernel2Q kind, std::size_t q0, std::size_t q1) {
  SV& sv = State(n);
  const auto m = Matrix2(kind);
  for (auto _ : st) {
    Engine2Q<double, Backend::CPU>::Apply(m, kind, sv, q0, q1);
    benchmark::ClobberMemory();
  }
  Account(st, n);
}

// The alternative design: every block through a virtual kernel slot (same
// prefetch, so only the dispatch differs).
struct VirtualKernels {
  virtual ~VirtualKernels() = default;
  // Update_1 handles a target whose amplitude pairs lie within block k. Update_ handles pairs
  // split across blocks j and j + b.
  virtual void Update_1(AmplitudeBlock* d, std::size_t k) const = 0;
  virtual void Update_(AmplitudeBlock* d, std::size_t j, std::size_t b) const = 0;
};
struct GenericVirtual : VirtualKernels {
  explicit GenericVirtual(const G1Coefficients<double>& c) : c_(c) {}
  void Update_1(AmplitudeBlock* d, std::size_t k) const override {
    kernels::Kernels1Q<Kernel1Q::Generic>::Update_1(c_, d, k);
  }
  void Update_(AmplitudeBlock* d, std::size_t j, std::size_t b) const override {
    kernels::Kernels1Q<Kernel1Q::Generic>::Update_(c_, d, j, b);
  }
  G1Coefficients<double> c_;
};

// With t = 0, every pair sits inside one block, so there is one call per block. Otherwise b =
// 2^(t-2) blocks separate the partners. For example, t = 3 gives b = 2: in each group of four
// blocks, blocks g and g+1 pair with g+2 and g+3. The t values registered here are 0, 2 and top; t
// = 1 would need a negative shift.
void VirtualSweep1(benchmark::State& st, std::size_t n, std::size_t t) {
  SV& sv = State(n);
  const auto m = Matrix1(Kernel1Q::Generic);
  const GenericVirtual impl(m.Laid256().Coefficients());
  const VirtualKernels* k = &impl;
  benchmark::DoNotOptimize(k);  // keeps the calls virtual
  AmplitudeBlock* d = sv.data_.data();
  const std::size_t nb = sv.data_.size();
  for (auto _ : st) {
    if (t == 0) {
      for (std::size_t j = 0; j < nb; ++j) {
        kernels::PrefetchAhead<kernels::kPrefetch1Q>(d + j);
        k->Update_1(d, j);
      }
    } else {
      const std::size_t b = std::size_t{1} << (t - 2);
      for (std::size_t g = 0; g < nb; g += 2 * b)
        for (std::size_t j = g; j < g + b; ++j) {
          kernels::PrefetchAhead<kernels::kPrefetch1Q>(d + j);
          kernels::PrefetchAhead<kernels::kPrefetch1Q>(d + j + b);
          k->Update_(d, j, b);
        }
    }
    benchmark::ClobberMemory();
  }
  Account(st, n);
}

// Prefetch is the prefetch distance passed to the templated sweep. Registrations compare
// kPrefetch1Q against 0 and 4096.
template <std::size_t Prefetch>
void PrefetchSweep1(benchmark::State& st, std::size_t n, std::size_t t) {
  SV& sv = State(n);
  const auto m = Matrix1(Kernel1Q::Generic);
  for (auto _ : st) {
    kernels::Sweep1Q<Kernel1Q::Generic, Prefetch>(m.Laid256().Coefficients(), sv.data_.data(), sv.data_.size(), t);
    benchmark::ClobberMemory();
  }
  Account(st, n);
}

template <std::size_t Prefetch>
void PrefetchSweep2(benchmark::State& st, std::size_t n, std::size_t q0, std::size_t q1) {
  SV& sv = State(n);
  const auto m = Matrix2(Kernel2Q::Generic);
  for (auto _ : st) {
    kernels::Sweep2Q<Kernel2Q::Generic, Prefetch>(m.Laid256().Coefficients(), sv.data_.data(), sv.data_.size(), q0, q1);
    benchmark::ClobberMemory();
  }
  Account(st, n);
}

// Indexes by enum value, so each array's order must match the order of its enum.
const char* Name(Kernel1Q k) {
  static const char* names[] = {"Generic", "X", "Y", "Z", "H", "Phase", "RX", "RY", "RZ"};
  return names[static_cast<int>(k)];
}
const char* Name(Kernel2Q k) {
  static const char* names[] = {"Generic", "CX", "CZ", "CRX"};
  return names[static_cast<int>(k)];
}

// The full name looks like "1Q/Generic/t:top/n:20". Five repetitions are reported only as
// aggregates, which is where the medians come from. Sizes of 24 and above get a longer minimum
// time per repetition.
void Register(const std::string& name, std::size_t n, auto fn) {
  auto* b = benchmark::RegisterBenchmark((name + "/n:" + std::to_string(n)).c_str(), fn);
  b->Unit(benchmark::kMicrosecond)->MinTime(n >= 24 ? 0.2 : 0.05)->Repetitions(5)->ReportAggregatesOnly(true);
}

void RegisterAll() {
  const std::vector<Kernel1Q> special = {Kernel1Q::X,     Kernel1Q::Y,  Kernel1Q::Z,  Kernel1Q::H,
                                         Kernel1Q::Phase, Kernel1Q::RX, Kernel1Q::RY, Kernel1Q::RZ};
  // At n = 26, the special one-qubit kernels are skipped, and only the pairs with q0 equal to 0 or
  // 2 remain.
  for (std::size_t n : {12u, 16u, 20u, 24u, 26u}) {
    const bool big = n == 26;
    const std::size_t top = n - 1;
    // Positions by class, so that sizes compare case by case.
    auto at = [top, n](std::size_t q) {
      return q == top ? std::string("top") : q == n / 2 ? std::string("mid") : std::to_string(q);
    };
    Register("Baseline", n, [n](benchmark::State& st) { Baseline(st, n); });
    for (std::size_t t : {std::size_t{0}, std::size_t{1}, std::size_t{2}, top})
      Register(std::string("1Q/Generic/t:") + at(t), n,
               [n, t](benchmark::State& st) { Sweep1(st, n, Kernel1Q::Generic, t); });
    if (!big)
      for (Kernel1Q k : special)
        for (std::size_t t : {std::size_t{0}, std::size_t{1}, top})
          Register(std::string("1Q/") + Name(k) + "/t:" + at(t), n,
                   [n, k, t](benchmark::State& st) { Sweep1(st, n, k, t); });
    // Ordered pairs cover adjacent low qubits in both orders, a low qubit with top, and top with
    // mid. This lets each kernel be measured with its partner near or far in the index.
    const std::size_t pairs[][2] = {{0, 1}, {1, 0}, {0, top}, {top, 1}, {2, top}, {top, n / 2}};
    for (Kernel2Q k : {Kernel2Q::Generic, Kernel2Q::CX, Kernel2Q::CZ})
      for (const auto& p : pairs) {
        if (big && p[0] != 0 && p[0] != 2) continue;
        const std::size_t q0 = p[0], q1 = p[1];
        Register(std::string("2Q/") + Name(k) + "/q:" + at(q0) + "," + at(q1), n,
                 [n, k, q0, q1](benchmark::State& st) { Sweep2(st, n, k, q0, q1); });
      }
    // The templated-versus-virtual comparison runs at three sizes. The templated arm uses the
    // default prefetch distance, so the two differ only in dispatch.
    if (n == 12 || n == 20 || n == 24)
      for (std::size_t t : {std::size_t{0}, std::size_t{2}, top}) {
        Register("Design/Templated/t:" + at(t), n,
                 [n, t](benchmark::State& st) { PrefetchSweep1<kernels::kPrefetch1Q>(st, n, t); });
        Register("Design/Virtual/t:" + at(t), n, [n, t](benchmark::State& st) { VirtualSweep1(st, n, t); });
      }
    // Prefetch distances are compared at the two middle sizes. One-qubit targets at 0 and top are
    // tested, plus the generic two-qubit pair 0 and top.
    if (n == 20 || n == 24) {
      for (std::size_t t : {std::size_t{0}, top}) {
        Register("Prefetch/None/1Q/t:" + at(t), n, [n, t](benchmark::State& st) { PrefetchSweep1<0>(st, n, t); });
        Register("Prefetch/4096/1Q/t:" + at(t), n, [n, t](benchmark::State& st) { PrefetchSweep1<4096>(st, n, t); });
      }
      Register("Prefetch/None/2Q/q:0,top", n, [n, top](benchmark::State& st) { PrefetchSweep2<0>(st, n, 0, top); });
      Register("Prefetch/4096/2Q/q:0,top", n, [n, top](benchmark::State& st) { PrefetchSweep2<4096>(st, n, 0, top); });
    }
  }
}

}  // namespace

// Cases are registered at run time because their names and captured sizes come from loops.
// Initialize must run first so that command-line flags such as filters apply to them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
