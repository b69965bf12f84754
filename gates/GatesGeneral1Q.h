#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "gates/Consts.h"
#include "gates/Gate1Q.h"
#include "gates/GatesControlled2Q.h"

namespace orbitra {

namespace utils {

// Principal t-th power of a 2x2 unitary (row order): eigenphases taken in
// (-pi, pi] and scaled by t. With eigenphases a1, a2, s = (a1 + a2)/2 and
// d = (a1 - a2)/2 it is e^{i(t-1)s} f(t) M - e^{its} f(t-1) I, where
// f(k) = sin(k d)/sin(d); this form stays accurate for nearly equal eigenvalues.
template <class T>
Block<T> PrincipalPower(const Block<T>& m, double t) {
  using C = std::complex<T>;
  const C half = (m[0] + m[3]) * T(0.5);
  const C det = m[0] * m[3] - m[1] * m[2];
  const C disc = std::sqrt(half * half - det);
  const auto phase = [](C z) {
    const T a = std::arg(z);
    return a <= -consts::pi<T> ? consts::pi<T> : a;
  };
  const T a1 = phase(half + disc);
  T a2 = phase(half - disc);
  // Equal eigenvalues near -1 may land on both sides of the cut.
  if (std::abs(std::sin((a1 - a2) / 2)) < T(1e-9) && std::abs(a1 - a2) > consts::pi<T>)
    a2 += a1 > a2 ? 2 * consts::pi<T> : -2 * consts::pi<T>;
  const T s = (a1 + a2) / 2, d = (a1 - a2) / 2;
  const T sd = std::sin(d);
  const auto f = [&](T k) { return std::abs(sd) < T(1e-9) ? k : std::sin(k * d) / sd; };
  // f may be negative, which std::polar does not allow.
  const C u = f(t) * C(std::cos((t - 1) * s), std::sin((t - 1) * s));
  const C v = f(t - 1) * C(std::cos(t * s), std::sin(t * s));
  return {u * m[0] - v, u * m[1], u * m[2], u * m[3] - v};
}

// Parameters (theta, phi, lambda, gamma) of GateU with the matrix m. lambda
// is read from m11 when the diagonal dominates and from m01 otherwise, so a
// vanishing entry cannot lose a phase.
template <class T>
std::array<T, 4> UParams(const Block<T>& m) {
  const T c = std::abs(m[0]), s = std::abs(m[2]);
  const T theta = 2 * std::atan2(s, c);
  const T gamma = std::arg(m[0]);
  const T phi = std::arg(m[2]) - gamma;
  const T lambda = c >= s ? std::arg(m[3]) - gamma - phi : std::arg(-m[1]) - gamma;
  return {theta, phi, lambda, gamma};
}

}  // namespace utils

// The general gate: e^{i gamma} U3(theta, phi, lambda).
template <class T, Backend B>
class GateU : public Gate1Q<T, B> {
 public:
  GateU(double theta, double phi, double lambda, double gamma)
      : theta_(theta), phi_(phi), lambda_(lambda), gamma_(gamma) {
    this->SetMatrix(utils::UBlock<T>(theta_, phi_, lambda_, gamma_));
  }
  ~GateU() override = default;

  // The gate whose matrix is m.
  static std::shared_ptr<GateU> FromMatrix(const utils::Block<T>& m) {
    const auto a = utils::UParams<T>(m);
    return std::make_shared<GateU>(a[0], a[1], a[2], a[3]);
  }

  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    this->ControlWithShortcut(p, qubits);
  }
  void Power(ApplyParameters<T, B>& p, double t) override { GetPower(t)->Apply(p); }

  Gate1Q<T, B>* GetInverse() override { return this->template CachedInverse<GateU>(-theta_, -lambda_, -phi_, -gamma_); }
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override {
    return FromMatrix(utils::PrincipalPower<T>(this->Matrix(), t));
  }
  Gate2Q<T, B>* GetControl() override {
    return this->template CachedControl<GateCU<T, B>>(theta_, phi_, lambda_, gamma_);
  }

 private:
  double theta_;
  double phi_;
  double lambda_;
  double gamma_;
};

template <class T, Backend B>
class GateU3 : public Gate1Q<T, B> {
 public:
  GateU3(double theta, double phi, double lambda) : theta_(theta), phi_(phi), lambda_(lambda) {
    this->SetMatrix(utils::U3Block<T>(theta_, phi_, lambda_));
  }
  ~GateU3() override = default;

  void Power(ApplyParameters<T, B>& p, double t) override { GetPower(t)->Apply(p); }

  Gate1Q<T, B>* GetInverse() override { return this->template CachedInverse<GateU3>(-theta_, -lambda_, -phi_); }
  // A power of U3 differs from a U3 by a global phase, so it is a GateU.
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override {
    return GateU<T, B>::FromMatrix(utils::PrincipalPower<T>(this->Matrix(), t));
  }
  Gate2Q<T, B>* GetControl() override { return this->template CachedControl<GateCU3<T, B>>(theta_, phi_, lambda_); }

 private:
  double theta_;
  double phi_;
  double lambda_;
};

template <class T, Backend B>
class GateU2 : public Gate1Q<T, B> {
 public:
  GateU2(double phi, double lambda) : phi_(phi), lambda_(lambda) { this->SetMatrix(utils::U2Block<T>(phi_, lambda_)); }
  ~GateU2() override = default;

  void Power(ApplyParameters<T, B>& p, double t) override { GetPower(t)->Apply(p); }

  Gate1Q<T, B>* GetInverse() override {
    return this->template CachedInverse<GateU2>(-lambda_ - consts::pi<double>, consts::pi<double> - phi_);
  }
  // Powers of U2 are not U2 gates in general.
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override {
    return GateU<T, B>::FromMatrix(utils::PrincipalPower<T>(this->Matrix(), t));
  }
  Gate2Q<T, B>* GetControl() override { return this->template CachedControl<GateCU2<T, B>>(phi_, lambda_); }

 private:
  double phi_;
  double lambda_;
};

// Rotation by theta about the axis (cos phi, sin phi, 0).
template <class T, Backend B>
class GateR : public Gate1Q<T, B> {
 public:
  GateR(double theta, double phi) : theta_(theta), phi_(phi) { this->SetMatrix(utils::RBlock<T>(theta_, phi_)); }
  ~GateR() override = default;

  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    this->ControlWithShortcut(p, qubits);
  }
  void Power(ApplyParameters<T, B>& p, double t) override { GateR(t * theta_, phi_).Apply(p); }

  Gate1Q<T, B>* GetInverse() override { return this->template CachedInverse<GateR>(-theta_, phi_); }
  // The axis stays; only the angle scales.
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override { return std::make_shared<GateR>(t * theta_, phi_); }
  Gate2Q<T, B>* GetControl() override { return this->template CachedControl<GateCR<T, B>>(theta_, phi_); }

 private:
  double theta_;
  double phi_;
};

}  // namespace orbitra
