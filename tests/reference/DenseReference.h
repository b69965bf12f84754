#pragma once

// A plainly written dense simulator for checking the engine: textbook 2x2 and
// 4x4 application on std::complex<double> vectors, controls by bit tests.
// It shares no code with the kernels on purpose.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace reference {

using cplx = std::complex<double>;
using State = std::vector<cplx>;
// Row-order matrices: m[r * d + c].
using Mat2 = std::vector<cplx>;  // 4 entries
using Mat4 = std::vector<cplx>;  // 16 entries

inline bool ControlsSet(std::size_t i, const std::vector<std::size_t>& controls) {
  for (std::size_t c : controls)
    if (((i >> c) & 1u) == 0) return false;
  return true;
}

// Applies m to qubit t where every control bit is 1.
inline void Apply1(State& s, const Mat2& m, std::size_t t, const std::vector<std::size_t>& controls = {}) {
  const std::size_t bit = std::size_t{1} << t;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((i & bit) != 0 || !ControlsSet(i, controls)) continue;
    const cplx a0 = s[i], a1 = s[i | bit];
    s[i] = m[0] * a0 + m[1] * a1;
    s[i | bit] = m[2] * a0 + m[3] * a1;
  }
}

// Applies m to the ordered pair (q0, q1), local index 2*bit(q0) + bit(q1).
inline void Apply2(State& s, const Mat4& m, std::size_t q0, std::size_t q1,
                   const std::vector<std::size_t>& controls = {}) {
  const std::size_t b0 = std::size_t{1} << q0, b1 = std::size_t{1} << q1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((i & (b0 | b1)) != 0 || !ControlsSet(i, controls)) continue;
    const std::size_t idx[4] = {i, i | b1, i | b0, i | b0 | b1};
    cplx in[4], out[4];
    for (int k = 0; k < 4; ++k) in[k] = s[idx[k]];
    for (int r = 0; r < 4; ++r) {
      out[r] = 0;
      for (int c = 0; c < 4; ++c) out[r] += m[r * 4 + c] * in[c];
    }
    for (int k = 0; k < 4; ++k) s[idx[k]] = out[k];
  }
}

// Applies the 2^m x 2^m matrix m to targets (local index bit j = targets[j])
// where every control bit is 1.
inline void ApplyK(State& s, const std::vector<cplx>& m, const std::vector<std::size_t>& targets,
                   const std::vector<std::size_t>& controls = {}) {
  const std::size_t k = targets.size(), d = std::size_t{1} << k;
  std::size_t mask = 0;
  for (std::size_t t : targets) mask |= std::size_t{1} << t;
  std::vector<std::size_t> idx(d);
  std::vector<cplx> in(d);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((i & mask) != 0 || !ControlsSet(i, controls)) continue;
    for (std::size_t c = 0; c < d; ++c) {
      idx[c] = i;
      for (std::size_t j = 0; j < k; ++j)
        if ((c >> j) & 1u) idx[c] |= std::size_t{1} << targets[j];
      in[c] = s[idx[c]];
    }
    for (std::size_t r = 0; r < d; ++r) {
      cplx out = 0;
      for (std::size_t c = 0; c < d; ++c) out += m[r * d + c] * in[c];
      s[idx[r]] = out;
    }
  }
}

inline State RandomState(std::size_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  State s(std::size_t{1} << n);
  double norm = 0;
  for (auto& a : s) {
    a = cplx(g(rng), g(rng));
    norm += std::norm(a);
  }
  for (auto& a : s) a /= std::sqrt(norm);
  return s;
}

// A random unitary via Gram-Schmidt on a complex Gaussian matrix (row order).
inline std::vector<cplx> RandomUnitary(std::size_t d, std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  std::vector<cplx> m(d * d);
  for (auto& x : m) x = cplx(g(rng), g(rng));
  for (std::size_t r = 0; r < d; ++r) {
    for (std::size_t p = 0; p < r; ++p) {
      cplx dot = 0;
      for (std::size_t c = 0; c < d; ++c) dot += std::conj(m[p * d + c]) * m[r * d + c];
      for (std::size_t c = 0; c < d; ++c) m[r * d + c] -= dot * m[p * d + c];
    }
    double nrm = 0;
    for (std::size_t c = 0; c < d; ++c) nrm += std::norm(m[r * d + c]);
    for (std::size_t c = 0; c < d; ++c) m[r * d + c] /= std::sqrt(nrm);
  }
  return m;
}

// A complex Gaussian matrix: neither unitary nor Hermitian.
inline std::vector<cplx> RandomMatrix(std::size_t d, std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  std::vector<cplx> m(d * d);
  for (auto& x : m) x = cplx(g(rng), g(rng));
  return m;
}

// The reduced density matrix of `qubits` by the partial trace: rho[r][c] is
// the sum over the other qubits' values of psi[r, rest] conj(psi[c, rest]),
// bit j of r and c being qubits[j].
inline std::vector<cplx> PartialTrace(const State& s, const std::vector<std::size_t>& qubits) {
  const std::size_t d = std::size_t{1} << qubits.size();
  std::vector<cplx> rho(d * d);
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t r = 0, rest = i;
    for (std::size_t j = 0; j < qubits.size(); ++j) {
      r |= ((i >> qubits[j]) & 1u) << j;
      rest &= ~(std::size_t{1} << qubits[j]);
    }
    for (std::size_t c = 0; c < d; ++c) {
      std::size_t other = rest;
      for (std::size_t j = 0; j < qubits.size(); ++j) other |= ((c >> j) & 1u) << qubits[j];
      rho[r * d + c] += s[i] * std::conj(s[other]);
    }
  }
  return rho;
}

inline double MaxDiff(const State& a, const State& b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

}  // namespace reference
