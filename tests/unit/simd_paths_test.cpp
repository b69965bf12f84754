// Kernels with an AVX-512 form against their AVX2 form, bit for bit, and
// both against the dense reference. (The rotation passes are checked through
// the plan in rotation_plan_test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

#include "impl/gates/SweepKQ.h"
#include "reference/DenseReference.h"
#include "support/SimdPath.h"

namespace {

using reference::State;

State Swept(const orbitra::kernels::DenseKQ& k, const State& in) {
  orbitra::kernels::Blocks b(in.size() / 4);
  for (std::size_t i = 0; i < in.size(); ++i) b[i >> 2].re[i & 3] = in[i].real(), b[i >> 2].im[i & 3] = in[i].imag();
  orbitra::kernels::SweepDense(k, b.data(), b.size());
  State out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = {b[i >> 2].re[i & 3], b[i >> 2].im[i & 3]};
  return out;
}

// Dense products on every width the block kernels compile, on block-level
// and lane qubits, complex and real, on states where the targets sit low,
// high and apart.
TEST(SimdPaths, DenseProductsMatchBitForBitAndTheReference) {
  if (!orbitra::simd::CpuHasAvx512()) GTEST_SKIP() << "no AVX-512 here";
  const bool was = orbitra::simd::UseAvx512();
  std::mt19937_64 rng(5);
  const std::vector<std::vector<std::size_t>> targets = {
      {2}, {5, 3}, {2, 4, 6}, {9, 2, 7, 4}, {3, 4, 5, 6, 7}, {11, 2, 8, 5, 10}, {0, 4}, {1, 6, 3}};
  for (std::size_t n : {7, 12}) {
    for (const auto& qs : targets)
      for (const bool real : {false, true}) {
        if (*std::max_element(qs.begin(), qs.end()) >= n) continue;
        const std::size_t dim = std::size_t{1} << qs.size();
        std::vector<std::complex<double>> m = reference::RandomUnitary(dim, rng);
        if (real)
          for (auto& e : m) e = e.real();
        const orbitra::kernels::DenseKQ k(qs, m);
        const State in = reference::RandomState(n, rng);
        State want = in;
        reference::ApplyK(want, m, qs, {});
        orbitra::simd::SetUseAvx512(false);
        const State narrow = Swept(k, in);
        orbitra::simd::SetUseAvx512(true);
        const State wide = Swept(k, in);
        EXPECT_EQ(wide, narrow) << n << " qubits, " << qs.size() << " targets, real " << real;
        EXPECT_LT(reference::MaxDiff(wide, want), 1e-12) << n << " qubits, " << qs.size() << " targets";
      }
  }
  orbitra::simd::SetUseAvx512(was);
}

}  // namespace
