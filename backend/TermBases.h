#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "cudaq/operators.h"

namespace orbitra {

// The terms of an operator sampled one after another on one state, each in
// its own basis, as the host measures a term: H before measuring X,
// rx(pi/2) before Y. Between two terms only the qubits whose basis differs
// are turned, each by one matrix (the next change times the last one
// undone), and after the last term the state is back in its own basis.
struct TermBases {
  using Matrix = std::array<std::complex<double>, 4>;
  struct Change {
    std::size_t qubit;
    Matrix matrix;
  };
  struct Term {
    std::vector<std::size_t> measured;  // the term's order; empty for the identity
    std::vector<Change> before;
  };
  std::vector<Term> terms;
  std::vector<Change> after;

  explicit TermBases(const cudaq::spin_op& op) {
    std::map<std::size_t, cudaq::pauli> current;  // qubits not in Z
    for (const auto& term : op) {
      Term t;
      std::map<std::size_t, cudaq::pauli> wanted;
      for (const auto& factor : term) {
        const cudaq::pauli p = factor.as_pauli();
        if (p == cudaq::pauli::I) continue;
        t.measured.push_back(factor.target());
        if (p != cudaq::pauli::Z) wanted[factor.target()] = p;
      }
      if (!t.measured.empty()) {
        t.before = Between(current, wanted);
        current = std::move(wanted);
      }
      terms.push_back(std::move(t));
    }
    after = Between(current, {});
  }

 private:
  static Matrix Forward(cudaq::pauli p) {
    const double r = M_SQRT1_2;
    using C = std::complex<double>;
    if (p == cudaq::pauli::X) return {C(r), C(r), C(r), C(-r)};
    if (p == cudaq::pauli::Y) return {C(r), C(0, -r), C(0, -r), C(r)};
    return {C(1), C(0), C(0), C(1)};
  }

  // to * from^dagger on every qubit where the two differ.
  static std::vector<Change> Between(const std::map<std::size_t, cudaq::pauli>& from,
                                     const std::map<std::size_t, cudaq::pauli>& to) {
    std::map<std::size_t, std::pair<cudaq::pauli, cudaq::pauli>> both;
    for (const auto& [q, p] : from) both[q] = {p, cudaq::pauli::Z};
    for (const auto& [q, p] : to) {
      auto [it, fresh] = both.try_emplace(q, cudaq::pauli::Z, p);
      if (!fresh) it->second.second = p;
    }
    std::vector<Change> out;
    for (const auto& [q, ps] : both) {
      if (ps.first == ps.second) continue;
      const Matrix a = Forward(ps.second), b = Forward(ps.first);
      Matrix m{};
      for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 2; ++c)
          for (std::size_t k = 0; k < 2; ++k) m[r * 2 + c] += a[r * 2 + k] * std::conj(b[c * 2 + k]);
      out.push_back({q, m});
    }
    return out;
  }
};

}  // namespace orbitra
