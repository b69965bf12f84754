#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <optional>
#include <vector>

#include "backend/NoiseSite.h"

namespace orbitra {

// Kraus operators that are each a scaled unitary, K_i = sqrt(p_i) U_i, make
// the mixture of the U_i with probabilities p_i: a trajectory draws by p_i
// alone, with no pass over the state to weigh them. The host marks most
// such channels, but not one with a zero operator (depolarizing at p = 0)
// nor one whose small operators fall under its absolute tolerance (p below
// about 1e-11); here the test is relative to each operator's own scale.
struct ScaledUnitaries {
  std::vector<double> probabilities;
  std::vector<NoiseSite::Matrix> unitaries;
};

// The mixture `ops` (each dim x dim, row-major) make, or nothing if one of
// them is not a scaled unitary: K^dagger K must be p I to within
// `tolerance * p` entry by entry. A zero operator has probability 0 and
// stands as the identity, never drawn; all of them zero is no mixture.
inline std::optional<ScaledUnitaries> AsScaledUnitaries(const std::vector<NoiseSite::Matrix>& ops, std::size_t dim,
                                                        double tolerance) {
  ScaledUnitaries out;
  for (const auto& k : ops) {
    if (k.size() != dim * dim) return std::nullopt;
    std::vector<std::complex<double>> gram(dim * dim);
    for (std::size_t r = 0; r < dim; ++r)
      for (std::size_t c = 0; c < dim; ++c) {
        std::complex<double> s = 0.0;
        for (std::size_t i = 0; i < dim; ++i) s += std::conj(k[i * dim + r]) * k[i * dim + c];
        gram[r * dim + c] = s;
      }
    double p = 0.0;
    for (std::size_t r = 0; r < dim; ++r) p += gram[r * dim + r].real();
    p /= static_cast<double>(dim);
    if (!std::isfinite(p)) return std::nullopt;
    NoiseSite::Matrix u(dim * dim);
    if (p == 0.0) {
      for (std::size_t r = 0; r < dim; ++r) u[r * dim + r] = 1.0;
    } else {
      for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t c = 0; c < dim; ++c)
          if (std::abs(gram[r * dim + c] - (r == c ? p : 0.0)) > tolerance * p) return std::nullopt;
      const double scale = 1.0 / std::sqrt(p);
      for (std::size_t i = 0; i < u.size(); ++i) u[i] = k[i] * scale;
    }
    out.probabilities.push_back(p);
    out.unitaries.push_back(std::move(u));
  }
  double total = 0.0;
  for (double p : out.probabilities) total += p;
  if (!(total > 0.0)) return std::nullopt;
  return out;
}

}  // namespace orbitra
