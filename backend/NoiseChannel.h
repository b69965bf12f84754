#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/NoiseSite.h"
#include "backend/ScaledUnitaries.h"
#include "common/NoiseModel.h"

namespace orbitra {

namespace noise_site {

// The host's multi-qubit channel matrices index their first qubit by the
// high bit; the engines index qubits[j] by bit j.
inline NoiseSite::Matrix ToLowBitFirst(const std::vector<std::complex<double>>& m, std::size_t k) {
  const std::size_t dim = std::size_t{1} << k;
  auto flip = [k](std::size_t i) {
    std::size_t r = 0;
    for (std::size_t j = 0; j < k; ++j)
      if ((i >> j) & 1) r |= std::size_t{1} << (k - 1 - j);
    return r;
  };
  NoiseSite::Matrix out(dim * dim);
  for (std::size_t r = 0; r < dim; ++r)
    for (std::size_t c = 0; c < dim; ++c) out[r * dim + c] = m[flip(r) * dim + flip(c)];
  return out;
}

inline bool IsUnitary(const NoiseSite::Matrix& u, std::size_t dim, double tolerance = 1e-9) {
  for (std::size_t r = 0; r < dim; ++r)
    for (std::size_t c = 0; c < dim; ++c) {
      std::complex<double> s = 0.0;
      for (std::size_t k = 0; k < dim; ++k) s += u[r * dim + k] * std::conj(u[c * dim + k]);
      if (std::abs(s - (r == c ? 1.0 : 0.0)) > tolerance) return false;
    }
  return true;
}

// A global phase times the identity.
inline bool IsIdentity(const NoiseSite::Matrix& u, std::size_t dim) {
  const std::complex<double> phase = u[0];
  if (std::abs(std::abs(phase) - 1.0) > 1e-12) return false;
  for (std::size_t r = 0; r < dim; ++r)
    for (std::size_t c = 0; c < dim; ++c)
      if (std::abs(u[r * dim + c] - (r == c ? phase : 0.0)) > 1e-12) return false;
  return true;
}

// Splits u (bit j of its index on qubits[j]) into one-qubit factors, one
// per qubit, if it is their tensor product: each step peels the factor of
// the lowest remaining bit off, read where the rest is largest, and the
// product is checked entry by entry at the end. Identity factors are left
// out; false if u is no such product.
inline bool Factorise(const NoiseSite::Matrix& u, const std::vector<std::size_t>& qubits,
                      std::vector<NoiseSite::Factor>& out) {
  const std::size_t k = qubits.size();
  std::vector<NoiseSite::Matrix> parts;
  NoiseSite::Matrix rest = u;
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t d = std::size_t{1} << (k - j), h = d / 2;
    std::size_t best = 0;
    for (std::size_t i = 1; i < rest.size(); ++i)
      if (std::abs(rest[i]) > std::abs(rest[best])) best = i;
    const std::size_t br = best / d, bc = best % d;
    // Entry (r, c) of rest is A[r & 1][c & 1] * R[r >> 1][c >> 1].
    NoiseSite::Matrix a(4);
    for (std::size_t x = 0; x < 2; ++x)
      for (std::size_t y = 0; y < 2; ++y)
        a[2 * x + y] = rest[((br & ~std::size_t{1}) | x) * d + ((bc & ~std::size_t{1}) | y)];
    const std::complex<double> pivot = a[2 * (br & 1) + (bc & 1)];
    NoiseSite::Matrix r(h * h);
    for (std::size_t x = 0; x < h; ++x)
      for (std::size_t y = 0; y < h; ++y) r[x * h + y] = rest[(2 * x + (br & 1)) * d + (2 * y + (bc & 1))] / pivot;
    parts.push_back(std::move(a));
    rest = std::move(r);
  }
  // rest is now the 1x1 leftover scale, folded into the first factor.
  for (auto& e : parts[0]) e *= rest[0];
  const std::size_t dim = std::size_t{1} << k;
  for (std::size_t r = 0; r < dim; ++r)
    for (std::size_t c = 0; c < dim; ++c) {
      std::complex<double> v = 1.0;
      for (std::size_t j = 0; j < k; ++j) v *= parts[j][2 * ((r >> j) & 1) + ((c >> j) & 1)];
      if (std::abs(v - u[r * dim + c]) > 1e-12) return false;
    }
  out.clear();
  for (std::size_t j = 0; j < k; ++j) {
    const auto& a = parts[j];
    const bool identity = std::abs(a[1]) < 1e-14 && std::abs(a[2]) < 1e-14 && std::abs(a[0] - a[3]) < 1e-14;
    // A scalar factor other than 1 moves to a factor that is kept, or is a
    // global phase when none is.
    if (!identity) out.push_back({qubits[j], a});
  }
  return true;
}

// The entries of a Kraus operator as the host stored them. `kraus_op::data`
// is declared over the including build's `cudaq::complex`, but the operator
// may come from code built at the other width (the host's Python bindings
// build channels in double, a kernel built for fp32 in float), so its bytes
// are read at the width `precision` records.
inline std::vector<std::complex<double>> KrausEntries(const cudaq::kraus_op& op) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(op.data.data());
  const std::size_t size = op.data.size() * sizeof(cudaq::complex);
  auto read = [&]<typename T>(T) {
    std::vector<std::complex<double>> out(size / sizeof(std::complex<T>));
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::complex<T> e;
      std::memcpy(&e, bytes + i * sizeof e, sizeof e);
      out[i] = {e.real(), e.imag()};
    }
    return out;
  };
  return op.precision == cudaq::simulation_precision::fp32 ? read(float{}) : read(double{});
}

// The site drawing unitaries[i] (bit j on qubits[j]) with probability
// probabilities[i], or nothing if one is not unitary to within `tolerance`
// or one probability is not a finite number from 0.
inline std::optional<NoiseSite> Mixture(const std::vector<std::size_t>& qubits,
                                        std::vector<NoiseSite::Matrix> unitaries,
                                        const std::vector<double>& probabilities, double tolerance) {
  const std::size_t dim = std::size_t{1} << qubits.size();
  NoiseSite mixture;
  mixture.qubits = qubits;
  mixture.mixture = true;
  for (std::size_t i = 0; i < unitaries.size(); ++i) {
    auto& m = unitaries[i];
    const double p = probabilities[i];
    if (!std::isfinite(p) || p < 0.0 || !IsUnitary(m, dim, tolerance)) return std::nullopt;
    mixture.identity.push_back(IsIdentity(m, dim));
    std::vector<NoiseSite::Factor> factors;
    if (!Factorise(m, qubits, factors)) factors.clear();
    mixture.factors.push_back(std::move(factors));
    mixture.ops.push_back(std::move(m));
    mixture.probabilities.push_back(p);
  }
  return mixture;
}

}  // namespace noise_site

// The site of `channel` on `qubits`, checked: one Kraus operator at least,
// each 2^k x 2^k for k qubits, every entry finite. `where` names the
// operation the channel belongs to, for messages.
inline NoiseSite MakeNoiseSite(const cudaq::kraus_channel& channel, const std::vector<std::size_t>& qubits,
                               const std::string& where) {
  const std::string what = "Noise channel " + channel.get_type_name() + " on " + where;
  const std::vector<cudaq::kraus_op> ops = channel.get_ops();
  const std::size_t k = qubits.size();
  if (ops.empty()) throw std::invalid_argument(what + " has no Kraus operators");
  if (k == 0 || k > 10) throw std::invalid_argument(what + " acts on " + std::to_string(k) + " qubits");
  const std::size_t dim = std::size_t{1} << k;
  NoiseSite site;
  site.qubits = qubits;
  for (const auto& op : ops) {
    const std::vector<std::complex<double>> entries = noise_site::KrausEntries(op);
    if (entries.size() != dim * dim)
      throw std::invalid_argument(what + ": a Kraus operator of " + std::to_string(entries.size()) +
                                  " entries does not act on " + std::to_string(k) + " qubits");
    for (const auto& e : entries)
      if (!std::isfinite(e.real()) || !std::isfinite(e.imag()))
        throw std::invalid_argument(what + " has a non-finite Kraus operator entry");
    site.ops.push_back(noise_site::ToLowBitFirst(entries, k));
  }
  // A mixture of unitaries is drawn by its probabilities alone: no pass over
  // the state to weigh the operators. The host's own unitaries where it
  // marks the channel so; otherwise the operators themselves, where each is
  // a scaled unitary (to within what the width they were stored at allows).
  if (channel.is_unitary_mixture() && channel.unitary_ops.size() == channel.probabilities.size()) {
    std::vector<NoiseSite::Matrix> unitaries;
    for (const auto& u : channel.unitary_ops) {
      if (u.size() != dim * dim) break;
      unitaries.push_back(noise_site::ToLowBitFirst(u, k));
    }
    if (unitaries.size() == channel.probabilities.size())
      if (auto mixture = noise_site::Mixture(qubits, std::move(unitaries), channel.probabilities, 1e-9))
        return *mixture;
  }
  const double tolerance = ops[0].precision == cudaq::simulation_precision::fp32 ? 1e-6 : 1e-10;
  if (auto scaled = AsScaledUnitaries(site.ops, dim, tolerance))
    if (auto mixture = noise_site::Mixture(qubits, std::move(scaled->unitaries), scaled->probabilities, tolerance))
      return *mixture;
  return site;
}

// The channels `model` attaches to an operation, on its controls then its
// targets.
inline std::vector<NoiseSite> SitesFor(const cudaq::noise_model& model, const std::string& name,
                                       const std::vector<std::size_t>& controls,
                                       const std::vector<std::size_t>& targets, const std::vector<double>& params) {
  std::vector<NoiseSite> sites;
  const auto channels = model.get_channels(name, targets, controls, params);
  if (channels.empty()) return sites;
  std::vector<std::size_t> qubits(controls);
  qubits.insert(qubits.end(), targets.begin(), targets.end());
  for (const auto& channel : channels) sites.push_back(MakeNoiseSite(channel, qubits, "\"" + name + "\""));
  return sites;
}

// A site acts on qubits of the state, each named once.
inline void RequireSiteInState(const NoiseSite& site, std::size_t num_qubits, const std::string& where) {
  for (std::size_t a = 0; a < site.qubits.size(); ++a) {
    if (site.qubits[a] >= num_qubits)
      throw std::invalid_argument("Noise channel on " + where + ": qubit " + std::to_string(site.qubits[a]) +
                                  " is not in the state of " + std::to_string(num_qubits) + " qubits");
    for (std::size_t b = a + 1; b < site.qubits.size(); ++b)
      if (site.qubits[a] == site.qubits[b])
        throw std::invalid_argument("Noise channel on " + where + ": qubit " + std::to_string(site.qubits[a]) +
                                    " is named twice");
  }
}

}  // namespace orbitra
