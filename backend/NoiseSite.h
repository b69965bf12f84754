#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/rng/Xoshiro256Rng.h"

namespace orbitra {

// One place in a run where a noise channel acts: its Kraus operators (or,
// for a mixture of unitaries, the unitaries and their probabilities) with
// their index bit j on qubits[j].
struct NoiseSite {
  using Matrix = std::vector<std::complex<double>>;
  std::vector<std::size_t> qubits;
  std::vector<Matrix> ops;
  // Mixture of unitaries: ops[i] is drawn with probability probabilities[i]
  // and needs no norm; identity[i] marks those that leave the state as it is.
  bool mixture = false;
  std::vector<double> probabilities;
  std::vector<bool> identity;
  // Mixture only: where ops[i] is a product of one-qubit matrices (Pauli
  // channels are), the factors that are not the identity, as (qubit,
  // 2x2); empty where it is not a product. One-qubit gates fuse where a
  // dense product over several qubits would not.
  struct Factor {
    std::size_t qubit;
    Matrix matrix;
  };
  std::vector<std::vector<Factor>> factors;
};

// Reset as a channel: |0><0| and |0><1| on q. A trajectory takes one of
// them with the Born probability, as a measurement followed by a flip would.
inline NoiseSite ResetSite(std::size_t q) {
  NoiseSite site;
  site.qubits = {q};
  site.ops = {{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}};
  return site;
}

// The unitary of a mixture that a uniform draw r in [0, 1) picks.
inline std::size_t DrawMixture(const NoiseSite& site, double r) {
  double total = 0.0;
  for (double p : site.probabilities) total += p;
  double acc = 0.0;
  for (std::size_t i = 0; i < site.ops.size(); ++i) {
    acc += site.probabilities[i];
    if (r * total < acc) return i;
  }
  return site.ops.size() - 1;
}

// The weight ||K psi||^2 = tr(K rho K^dagger) of each Kraus operator of a
// site that is not a mixture, from the reduced density matrix of the site's
// qubits in one pass.
template <class StateVector>
std::vector<double> KrausWeights(const NoiseSite& site, StateVector& sv) {
  const std::size_t dim = std::size_t{1} << site.qubits.size();
  if (site.qubits.size() > StateVector::kMaxChannelQubits)
    throw std::invalid_argument("Noise channels that are not a mixture of unitaries act on at most " +
                                std::to_string(StateVector::kMaxChannelQubits) + " qubits, not " +
                                std::to_string(site.qubits.size()));
  const auto rho = sv.ReducedDensityMatrix(site.qubits);
  std::vector<double> weight(site.ops.size(), 0.0);
  double total = 0.0;
  for (std::size_t i = 0; i < site.ops.size(); ++i) {
    const auto& k = site.ops[i];
    double w = 0.0;
    for (std::size_t a = 0; a < dim; ++a)
      for (std::size_t b = 0; b < dim; ++b) {
        std::complex<double> s = 0.0;
        for (std::size_t c = 0; c < dim; ++c) s += k[a * dim + c] * std::complex<double>(rho[c * dim + b]);
        w += (s * std::conj(k[a * dim + b])).real();
      }
    weight[i] = std::max(w, 0.0);
    total += weight[i];
  }
  if (!(total > 0.0)) throw std::runtime_error("Noise channel: the state has no weight on any Kraus operator");
  return weight;
}

// The Kraus operator a uniform draw r in [0, 1) picks by `weights` (never
// one of weight 0).
inline std::size_t PickWeighed(const std::vector<double>& weights, double r) {
  double total = 0.0;
  for (double w : weights) total += w;
  double acc = 0.0;
  std::size_t pick = weights.size();
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] <= 0.0) continue;
    pick = i;
    acc += weights[i];
    if (r * total < acc) break;
  }
  return pick;
}

// Kraus operator `pick` of weight `weight` on the state, renormalised.
template <class StateVector>
void ApplyKraus(const NoiseSite& site, std::size_t pick, double weight, StateVector& sv) {
  NoiseSite::Matrix scaled(site.ops[pick]);
  const double norm = 1.0 / std::sqrt(weight);
  for (auto& e : scaled) e *= norm;
  sv.ApplyMatrix(site.qubits, scaled);
}

// One trajectory's step through `site`: draws one operator and applies it,
// renormalised.
template <class StateVector>
void ApplyNoiseSite(const NoiseSite& site, StateVector& sv, Xoshiro256Rng& rng) {
  const double r = rng.NextDouble();
  if (site.mixture) {
    const std::size_t pick = DrawMixture(site, r);
    if (!site.identity[pick]) sv.ApplyMatrix(site.qubits, site.ops[pick]);
    return;
  }
  const std::vector<double> weights = KrausWeights(site, sv);
  const std::size_t pick = PickWeighed(weights, r);
  ApplyKraus(site, pick, weights[pick], sv);
}

}  // namespace orbitra
