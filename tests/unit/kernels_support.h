/*
 * Holds helpers shared by the one- and two-qubit kernel tests. Read and Write convert between a
 * StateVector, which keeps amplitudes four to a block in separate real and imaginary lane arrays,
 * and the dense reference vector. Load fills a resized state with a seeded random vector. Matrix1
 * and Matrix2 build row-order matrices per kind, and Engine1 and Engine2 turn them into
 * EngineMatrix through Set. Name, Exact and the kind lists drive the parameterised suites.
 */
#pragma once

// Moves amplitudes between the engine's block layout and the plain reference
// vector, and builds matrices of the structure each kernel kind assumes.

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "gates/Engine.h"
#include "reference/DenseReference.h"

namespace kernels_test {

using orbitra::Backend;
using orbitra::Kernel1Q;
using orbitra::Kernel2Q;
using SV = orbitra::StateVector<double, Backend::CPU>;
using M1 = orbitra::EngineMatrix<double, 1, Backend::CPU>;
using M2 = orbitra::EngineMatrix<double, 2, Backend::CPU>;
using E1 = orbitra::Engine1Q<double, Backend::CPU>;
using E2 = orbitra::Engine2Q<double, Backend::CPU>;
using reference::cplx;

inline reference::State Read(const SV& sv) {
  reference::State s(sv.dim_);
  // Amplitude i lives in block i >> 2 at lane i & 3; for example, index 6 is block 1, lane 2. Only
  // dim_ amplitudes are read, so lanes past the end of a small state are ignored.
  for (std::size_t i = 0; i < sv.dim_; ++i) s[i] = {sv.data_[i >> 2].re[i & 3], sv.data_[i >> 2].im[i & 3]};
  return s;
}

inline void Write(SV& sv, const reference::State& s) {
  // sv must already be sized for s, because this writes s.size() amplitudes and does no resizing.
  for (std::size_t i = 0; i < s.size(); ++i) {
    sv.data_[i >> 2].re[i & 3] = s[i].real();
    sv.data_[i >> 2].im[i & 3] = s[i].imag();
  }
}

// A state of n qubits holding a seeded random normalised vector.
inline reference::State Load(SV& sv, std::size_t n, std::mt19937_64& rng) {
  sv.Resize(n);
  reference::State s = reference::RandomState(n, rng);
  Write(sv, s);
  return s;
}

// Exact equality, amplitude by amplitude (-0 == +0).
inline bool Identical(const reference::State& a, const reference::State& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].real() != b[i].real() || a[i].imag() != b[i].imag()) return false;
  return true;
}

template <std::size_t K>
std::array<std::complex<double>, K> ToArray(const std::vector<cplx>& rows) {
  // Copies the first K row-order entries into the fixed-size array that Set takes, so rows must
  // hold at least K entries.
  std::array<std::complex<double>, K> a{};
  for (std::size_t i = 0; i < K; ++i) a[i] = rows[i];
  return a;
}

inline const cplx kI{0.0, 1.0};

// A row-order 2x2 matrix of the structure kind's kernels rely on.
inline reference::Mat2 Matrix1(Kernel1Q kind, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  // One angle is drawn on every call whatever the kind, but only Phase, RX, RY and RZ use it.
  const double th = angle(rng), c = std::cos(th / 2), s = std::sin(th / 2);
  switch (kind) {
    case Kernel1Q::X:
      return {0, 1, 1, 0};
    case Kernel1Q::Y:
      return {0, -kI, kI, 0};
    case Kernel1Q::Z:
      return {1, 0, 0, -1};
    case Kernel1Q::H: {
      const double h = 1 / std::sqrt(2.0);
      return {h, h, h, -h};
    }
    case Kernel1Q::Phase:
      return {1, 0, 0, std::exp(kI * th)};
    case Kernel1Q::RX:
      return {c, -kI * s, -kI * s, c};
    case Kernel1Q::RY:
      return {c, -s, s, c};
    case Kernel1Q::RZ:
      return {std::exp(-kI * th / 2.0), 0, 0, std::exp(kI * th / 2.0)};
    case Kernel1Q::Generic:
      break;
  }
  // Generic falls through to a random 2x2 unitary.
  return reference::RandomUnitary(2, rng);
}

// A row-order 4x4 matrix, index 2 * bit(q0) + bit(q1).
inline reference::Mat4 Matrix2(Kernel2Q kind, std::mt19937_64& rng) {
  if (kind == Kernel2Q::Generic) return reference::RandomUnitary(4, rng);
  reference::Mat4 m(16, 0.0);
  // Rows 0 and 1, where bit(q0) is 0, stay identity, so q0 acts as the control for every
  // structured kind.
  m[0] = m[5] = 1;
  if (kind == Kernel2Q::CX) {
    // Row 2 takes column 3 and row 3 takes column 2, so q1 flips only when q0 is 1.
    m[11] = m[14] = 1;
  } else if (kind == Kernel2Q::CZ) {
    m[10] = 1;
    m[15] = -1;
  } else {
    // The RX block fills rows and columns 2 and 3, so it acts on q1 only when q0 is 1.
    const reference::Mat2 rx = Matrix1(Kernel1Q::RX, rng);
    m[10] = rx[0];
    m[11] = rx[1];
    m[14] = rx[2];
    m[15] = rx[3];
  }
  return m;
}

inline M1 Engine1(const reference::Mat2& rows) {
  M1 m;
  m.Set(ToArray<4>(rows));
  return m;
}

inline M2 Engine2(const reference::Mat4& rows) {
  M2 m;
  m.Set(ToArray<16>(rows));
  return m;
}

inline std::string Name(Kernel1Q k) {
  // Names are looked up by the enum's integer value, so this order must follow Kernel1Q's order.
  static const char* names[] = {"Generic", "X", "Y", "Z", "H", "Phase", "RX", "RY", "RZ"};
  return names[static_cast<int>(k)];
}

inline std::string Name(Kernel2Q k) {
  // Indexed by Kernel2Q's integer value in the same way.
  static const char* names[] = {"Generic", "CX", "CZ", "CRX"};
  return names[static_cast<int>(k)];
}

// Kinds whose kernels only exchange and negate: results must be exact.
inline bool Exact(Kernel1Q k) {
  return k == Kernel1Q::X || k == Kernel1Q::Y || k == Kernel1Q::Z;
}
inline bool Exact(Kernel2Q k) {
  return k == Kernel2Q::CX || k == Kernel2Q::CZ;
}

// Each kind listed here becomes one instantiation of the parameterised suites.
inline const std::vector<Kernel1Q> kAll1Q = {Kernel1Q::Generic, Kernel1Q::X,  Kernel1Q::Y,  Kernel1Q::Z, Kernel1Q::H,
                                             Kernel1Q::Phase,   Kernel1Q::RX, Kernel1Q::RY, Kernel1Q::RZ};
inline const std::vector<Kernel2Q> kAll2Q = {Kernel2Q::Generic, Kernel2Q::CX, Kernel2Q::CZ, Kernel2Q::CRX};

}  // namespace kernels_test
