// Pauli products on the GPU state vector (device emulation): expectations of
// many words in few calls, and exp(i theta P) in one, against the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "EmuSupport.h"
#include "reference/DenseReference.h"

namespace {

using namespace orbitra;
using namespace gpu_testing;

// Each test runs on the device emulation that the EmuTest fixture sets up, so the emulation's call
// and copy counters can be checked.
class GpuPauli : public EmuTest {};

// Maps a cuStateVec Pauli value to its 2x2 reference matrix; any value other than X or Y gives Z,
// which is why RandomWord only produces X, Y or Z. The three matrices are built once and returned
// by reference.
const reference::Mat2& PauliMatrix(custatevecPauli_t p) {
  static const reference::Mat2 x{0, 1, 1, 0}, y{0, cplx(0, -1), cplx(0, 1), 0}, z{1, 0, 0, -1};
  return p == CUSTATEVEC_PAULI_X ? x : p == CUSTATEVEC_PAULI_Y ? y : z;
}

// Builds P|psi> on the host by applying each factor to its own qubit; the factors act on distinct
// qubits, so their order does not change the result.
reference::State ApplyWord(reference::State s, const GpuPauliWord& w) {
  for (std::size_t j = 0; j < w.qubits.size(); ++j)
    reference::Apply1(s, PauliMatrix(w.paulis[j]), static_cast<std::size_t>(w.qubits[j]));
  return s;
}

// A word over distinct random qubits, 1 to n of them.
GpuPauliWord RandomWord(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::int32_t> qubits(n);
  for (std::size_t q = 0; q < n; ++q) qubits[q] = static_cast<std::int32_t>(q);
  std::shuffle(qubits.begin(), qubits.end(), rng);
  GpuPauliWord w;
  // Keeps the first 1 + rng() % n shuffled qubits, so a word has 1 to n qubits, e.g. n = 5 and
  // rng() % 5 = 2 give three qubits.
  w.qubits.assign(qubits.begin(), qubits.begin() + static_cast<long>(1 + rng() % n));
  // 1 + rng() % 3 is 1, 2 or 3, the X, Y and Z values of custatevecPauli_t, so no factor is the
  // identity.
  for (std::size_t j = 0; j < w.qubits.size(); ++j) w.paulis.push_back(static_cast<custatevecPauli_t>(1 + rng() % 3));
  return w;
}

TEST_F(GpuPauli, ExpectationsOfManyWordsInBatches) {
  std::mt19937_64 rng(21);
  const std::size_t n = 5;
  const reference::State psi = reference::RandomState(n, rng);
  SV sv;
  sv.ImportAmplitudes(n, psi.data());
  std::vector<GpuPauliWord> words;
  // 2 * kPauliBatch + 5 words make two full batches and one batch of five, hence the three device
  // calls expected below.
  for (std::size_t t = 0; t < 2 * SV::kPauliBatch + 5; ++t) words.push_back(RandomWord(n, rng));
  const auto before = Counters();
  const std::vector<double> got = sv.PauliExpectations(words);
  const auto after = Counters();
  EXPECT_EQ(vornemu_calls("custatevecComputeExpectationsOnPauliBasis"), 3u);
  // The expectations come back without the state being copied to the host or duplicated on the
  // device.
  EXPECT_EQ(after.d2h_copies + after.d2d_copies, before.d2h_copies + before.d2d_copies);
  ASSERT_EQ(got.size(), words.size());
  for (std::size_t t = 0; t < words.size(); ++t) {
    const reference::State p = ApplyWord(psi, words[t]);
    cplx e = 0;
    // <psi|P|psi> = sum of conj(psi_i) (P psi)_i; P is Hermitian, so the real part is the whole
    // expectation.
    for (std::size_t i = 0; i < psi.size(); ++i) e += std::conj(psi[i]) * p[i];
    ASSERT_NEAR(got[t], e.real(), 1e-12) << "word " << t;
  }
  // Expectations leave the amplitudes exactly as they were.
  EXPECT_EQ(Peek(sv), psi);
  EXPECT_TRUE(sv.PauliExpectations({}).empty());
}

// cuStateVec's exp(i theta P) = cos(theta) I + i sin(theta) P: the sign the
// host's exp_pauli decomposition also applies.
TEST_F(GpuPauli, RotationIsExpOfIThetaP) {
  std::mt19937_64 rng(22);
  const std::size_t n = 5;
  struct Case {
    GpuPauliWord word;
    std::vector<std::size_t> controls;
  };
  const std::vector<Case> cases = {
      {{{CUSTATEVEC_PAULI_Z}, {0}}, {}},
      {{{CUSTATEVEC_PAULI_X, CUSTATEVEC_PAULI_Y, CUSTATEVEC_PAULI_Z}, {3, 0, 2}}, {}},
      {{{CUSTATEVEC_PAULI_Y, CUSTATEVEC_PAULI_Y}, {1, 4}}, {0}},
      {{{CUSTATEVEC_PAULI_X}, {2}}, {4, 1}},
  };
  for (const Case& c : cases) {
    // theta lies between 0.3 and 0.3 + 99/37, about 2.98.
    const double theta = 0.3 + static_cast<double>(rng() % 100) / 37.0;
    const reference::State psi = reference::RandomState(n, rng);
    SV sv;
    sv.ImportAmplitudes(n, psi.data());
    sv.ApplyPauliRotation(theta, c.word, c.controls);
    const reference::State p = ApplyWord(psi, c.word);
    reference::State want(psi);
    // Only basis states whose controls are all 1 are rotated, as cos(theta) psi + i sin(theta) P
    // psi; the rest keep their amplitudes.
    for (std::size_t i = 0; i < psi.size(); ++i)
      if (reference::ControlsSet(i, c.controls)) want[i] = std::cos(theta) * psi[i] + cplx(0, std::sin(theta)) * p[i];
    EXPECT_LT(reference::MaxDiff(Peek(sv), want), 1e-13) << "case with " << c.word.qubits.size() << " targets";
  }
  // Each case costs one rotation call, and no rotation falls back to a general matrix.
  EXPECT_EQ(vornemu_calls("custatevecApplyPauliRotation"), cases.size());
  EXPECT_EQ(vornemu_calls("custatevecApplyMatrix"), 0u);
}

TEST_F(GpuPauli, BadWordsAreRefusedOnTheHost) {
  SV sv;
  sv.Resize(3);
  const GpuPauliWord x0{{CUSTATEVEC_PAULI_X}, {0}};
  // Qubit 0 is both the word's target and a control.
  ExpectError([&] { sv.ApplyPauliRotation(0.1, x0, {0}); }, "ApplyPauliRotation: qubit 0 is named twice");
  ExpectError(
      [&] {
        sv.ApplyPauliRotation(0.1, {{CUSTATEVEC_PAULI_X}, {3}});
      },
      "ApplyPauliRotation: qubit 3 is not in the state of 3 qubits");
  ExpectError([&] { sv.ApplyPauliRotation(0.1, {}); }, "ApplyPauliRotation: needs at least one target");
  ExpectError(
      [&] {
        sv.PauliExpectations({{{CUSTATEVEC_PAULI_Z}, {5}}});
      },
      "PauliExpectations: qubit 5 is not in the state of 3 qubits");
  // None of the refused calls reached either device entry point.
  EXPECT_EQ(vornemu_calls("custatevecApplyPauliRotation") + vornemu_calls("custatevecComputeExpectationsOnPauliBasis"),
            0u);
}

}  // namespace
