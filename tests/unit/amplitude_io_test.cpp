// Amplitude export and import against plain indexing of the block layout,
// and the placement of initial states on chosen qubits.
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "backend/InitialStatePlacement.h"
#include "impl/state/StateVector.h"
#include "support/MemoryBudget.h"

using orbitra::Backend;
using SV = orbitra::StateVector<double, Backend::CPU>;
using C = std::complex<double>;

namespace {

std::vector<C> RandomAmplitudes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<C> v(std::size_t{1} << n);
  for (auto& a : v) a = {g(rng), g(rng)};
  return v;
}

// Products may be formed with or without fused multiply-add.
void ExpectClose(C got, C want, std::size_t i) {
  EXPECT_LT(std::abs(got - want), 1e-15) << i;
}

C At(const SV& sv, std::size_t i) {
  return {sv.data_[i >> 2].re[i & 3], sv.data_[i >> 2].im[i & 3]};
}

}  // namespace

TEST(AmplitudeIO, ExportReadsIndexIAtOutI) {
  for (std::size_t n : {1, 2, 3, 7}) {
    SV sv;
    sv.Resize(n);
    const auto want = RandomAmplitudes(n, 11 + n);
    for (std::size_t i = 0; i < want.size(); ++i) {
      sv.data_[i >> 2].re[i & 3] = want[i].real();
      sv.data_[i >> 2].im[i & 3] = want[i].imag();
    }
    // One past the end stays untouched: a one-qubit state has two amplitudes.
    std::vector<C> out(want.size() + 1, C(-7, -7));
    sv.ExportAmplitudes(out.data());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]) << n << " " << i;
    EXPECT_EQ(out.back(), C(-7, -7)) << n;
  }
}

TEST(AmplitudeIO, ImportMakesTheStateGivenOnEmptyGrownAndShrunkStates) {
  for (std::size_t before : {0, 1, 3, 6}) {
    for (std::size_t n : {1, 2, 5}) {
      SV sv;
      if (before) sv.Resize(before);
      const auto in = RandomAmplitudes(n, 100 * before + n);
      sv.ImportAmplitudes(n, in.data());
      ASSERT_EQ(sv.num_qubits_, n);
      ASSERT_EQ(sv.dim_, in.size());
      ASSERT_EQ(sv.data_.size(), SV::BlockCount(n));
      ASSERT_EQ(sv.classical_bits_.size(), n);
      for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(At(sv, i), in[i]) << before << " " << n << " " << i;
      // Lanes past the dimension of a one-qubit state stay zero.
      for (std::size_t i = in.size(); i < 4 * sv.data_.size(); ++i) EXPECT_EQ(At(sv, i), C(0)) << n;
    }
  }
}

TEST(AmplitudeIO, ImportThenExportRoundTripsAndZeroQubitsEmpties) {
  SV sv;
  const auto in = RandomAmplitudes(9, 5);
  sv.ImportAmplitudes(9, in.data());
  std::vector<C> out(in.size());
  sv.ExportAmplitudes(out.data());
  EXPECT_EQ(out, in);
  sv.ImportAmplitudes(0, nullptr);
  EXPECT_EQ(sv.num_qubits_, 0u);
  EXPECT_TRUE(sv.data_.empty());
}

TEST(AmplitudeIO, AnImportThatCannotFitLeavesTheStateAsItWas) {
  SV sv;
  const auto in = RandomAmplitudes(3, 9);
  sv.ImportAmplitudes(3, in.data());
  // 2^62 amplitudes never fit; the data pointer is never read.
  EXPECT_THROW(sv.ImportAmplitudes(62, in.data()), std::bad_alloc);
  EXPECT_EQ(sv.num_qubits_, 3u);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(At(sv, i), in[i]);
}

TEST(InitialStatePlacement, AppendedQubitsTakeTheHighBits) {
  const auto old = RandomAmplitudes(2, 1), data = RandomAmplitudes(2, 2);
  std::vector<C> out(16);
  orbitra::PlaceOnQubits(old.data(), 2, data.data(), {2, 3}, 4, out.data());
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) ExpectClose(out[i + 4 * j], old[i] * data[j], i + 4 * j);
}

TEST(InitialStatePlacement, RecycledQubitsInTheMiddleAndQubitOrder) {
  // Qubit 1 is free (|0>) among three; the data's bit 0 goes to qubit 3 and
  // bit 1 to qubit 1.
  std::vector<C> old(8, 0);
  old[0] = 0.6;
  old[5] = C(0, 0.8);
  const auto data = RandomAmplitudes(2, 3);
  std::vector<C> out(16);
  orbitra::PlaceOnQubits(old.data(), 3, data.data(), {3, 1}, 4, out.data());
  for (std::size_t i = 0; i < 16; ++i) {
    const std::size_t rest = i & 0b0101, j = ((i >> 3) & 1) | (((i >> 1) & 1) << 1);
    ExpectClose(out[i], old[rest] * data[j], i);
  }
}

TEST(InitialStatePlacement, RefusesQubitsThatStillCarryTheState) {
  std::vector<C> old = {0, 1, 0, 0};  // qubit 0 is |1>
  const std::vector<C> data = {0, 1};
  std::vector<C> out(4);
  EXPECT_THROW(orbitra::PlaceOnQubits(old.data(), 2, data.data(), {0}, 2, out.data()), std::invalid_argument);
  EXPECT_THROW(orbitra::PlaceOnQubits(old.data(), 2, data.data(), {2}, 2, out.data()), std::invalid_argument);
  // Positions past the word never reach a shift.
  for (std::size_t q : {63, 64, 65})
    EXPECT_THROW(orbitra::PlaceOnQubits(old.data(), 2, data.data(), {q}, q + 1, out.data()), std::invalid_argument);
}
