#pragma once

// Set-up shared by the CPU engine benchmarks: one state per size, and the
// streaming pass the sweeps are measured against.

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>

#include "impl/state/StateVector.h"

namespace bench {

using SV = orbitra::StateVector<double, orbitra::Backend::CPU>;

// The state of n qubits, made and filled by `fill` on first use; every case
// of that size (and with the same `fill`) shares it.
template <class Fill>
SV& SharedState(std::size_t n, Fill fill) {
  static std::map<std::size_t, std::unique_ptr<SV>> states;
  auto& sv = states[n];
  if (!sv) {
    sv = std::make_unique<SV>();
    sv->Resize(n);
    fill(*sv);
  }
  return *sv;
}

// Gaussian real and imaginary parts times `scale`, seeded by the size.
inline void FillGaussian(SV& sv, std::size_t n, double scale) {
  std::mt19937_64 rng(n);
  std::normal_distribution<double> g;
  for (auto& b : sv.data_)
    for (int l = 0; l < 4; ++l) {
      b.re[l] = g(rng) * scale;
      b.im[l] = g(rng) * scale;
    }
}

// A sweep reads and writes every byte of the state once.
inline void AccountSweeps(benchmark::State& st, const SV& sv) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 2 * static_cast<int64_t>(sv.data_.size()) * 64);
}

// Read and write every byte once, in place, with the kernels' load/store width.
inline void StreamBaseline(benchmark::State& st, SV& sv) {
  const __m256d flip = _mm256_set1_pd(-0.0);
  for (auto _ : st) {
    double* p = sv.data_.data()->re;
    const std::size_t doubles = sv.data_.size() * 8;
    for (std::size_t i = 0; i < doubles; i += 4) _mm256_store_pd(p + i, _mm256_xor_pd(_mm256_load_pd(p + i), flip));
    benchmark::ClobberMemory();
  }
  AccountSweeps(st, sv);
}

}  // namespace bench
