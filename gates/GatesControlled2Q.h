#pragma once

#include <array>
#include <complex>
#include <stdexcept>
#include <vector>

#include "gates/Consts.h"
#include "gates/Gate2Q.h"

namespace orbitra {

namespace utils {

// 2x2 blocks shared by the single-qubit gates and their controlled forms, so
// both hold the same entries. Row order.
template <class T>
using Block = std::array<std::complex<T>, 4>;

template <class T>
Block<T> RXBlock(T theta) {
  T s, c;
  ::sincos(theta * consts::hf_one<T>, &s, &c);
  return {{{c, 0}, {0, -s}, {0, -s}, {c, 0}}};
}

template <class T>
Block<T> RYBlock(T theta) {
  T s, c;
  ::sincos(theta * consts::hf_one<T>, &s, &c);
  return {{{c, 0}, {-s, 0}, {s, 0}, {c, 0}}};
}

template <class T>
Block<T> RZBlock(T theta) {
  T s, c;
  ::sincos(theta * consts::hf_one<T>, &s, &c);
  return {{{c, -s}, {0, 0}, {0, 0}, {c, s}}};
}

template <class T>
Block<T> PhaseBlock(T lambda) {
  T s, c;
  ::sincos(lambda, &s, &c);
  return {{{1, 0}, {0, 0}, {0, 0}, {c, s}}};
}

// Rotation by theta about (cos phi, sin phi, 0): [[c, -i e^{-i phi} s], [-i e^{i phi} s, c]].
template <class T>
Block<T> RBlock(T theta, T phi) {
  T sp, cp, s, c;
  ::sincos(phi, &sp, &cp);
  ::sincos(theta * consts::hf_one<T>, &s, &c);
  return {{{c, 0}, {-sp * s, -cp * s}, {sp * s, -cp * s}, {c, 0}}};
}

template <class T>
Block<T> U3Block(T theta, T phi, T lambda) {
  T sl, cl, sp, cp, s, c, spl, cpl;
  ::sincos(lambda, &sl, &cl);
  ::sincos(phi, &sp, &cp);
  ::sincos(theta * consts::hf_one<T>, &s, &c);
  ::sincos(phi + lambda, &spl, &cpl);
  return {{{c, 0}, {-s * cl, -s * sl}, {s * cp, s * sp}, {c * cpl, c * spl}}};
}

template <class T>
Block<T> U2Block(T phi, T lambda) {
  constexpr T h = consts::rsqrt2_nearest<T>;
  T sp, cp, sl, cl, spl, cpl;
  ::sincos(phi, &sp, &cp);
  ::sincos(lambda, &sl, &cl);
  ::sincos(phi + lambda, &spl, &cpl);
  return {{{h, 0}, {-h * cl, -h * sl}, {h * cp, h * sp}, {h * cpl, h * spl}}};
}

// e^{i gamma} U3(theta, phi, lambda), each phase from its own sum.
template <class T>
Block<T> UBlock(T theta, T phi, T lambda, T gamma) {
  T sg, cg, slg, clg, splg, cplg, spg, cpg, s, c;
  ::sincos(gamma, &sg, &cg);
  ::sincos(lambda + gamma, &slg, &clg);
  ::sincos(phi + lambda + gamma, &splg, &cplg);
  ::sincos(phi + gamma, &spg, &cpg);
  ::sincos(theta * consts::hf_one<T>, &s, &c);
  return {{{c * cg, c * sg}, {-s * clg, -s * slg}, {s * cpg, s * spg}, {c * cplg, c * splg}}};
}

// Identity on first qubit 0, b on the second where the first is 1.
template <class T>
std::array<std::complex<T>, 16> ControlledRows(const Block<T>& b) {
  std::array<std::complex<T>, 16> m{};
  m[0] = m[5] = T(1);
  m[10] = b[0];
  m[11] = b[1];
  m[14] = b[2];
  m[15] = b[3];
  return m;
}

inline void RequireParams(const std::vector<double>& values, std::size_t n) {
  if (values.size() < n) throw std::invalid_argument("SetParams: too few values");
}

}  // namespace utils

template <class T, Backend B>
class GateCX : public Gate2Q<T, B> {
 public:
  GateCX() {
    this->SetMatrix(utils::ControlledRows<T>({{{0, 0}, {1, 0}, {1, 0}, {0, 0}}}));
    this->kernel_ = Kernel2Q::CX;
  }
  ~GateCX() override = default;
  Gate2Q<T, B>* GetInverse() override { return this; }
};

template <class T, Backend B>
class GateCY : public Gate2Q<T, B> {
 public:
  GateCY() { this->SetMatrix(utils::ControlledRows<T>({{{0, 0}, {0, -1}, {0, 1}, {0, 0}}})); }
  ~GateCY() override = default;
  Gate2Q<T, B>* GetInverse() override { return this; }
};

template <class T, Backend B>
class GateCZ : public Gate2Q<T, B> {
 public:
  GateCZ() {
    this->SetMatrix(utils::ControlledRows<T>({{{1, 0}, {0, 0}, {0, 0}, {-1, 0}}}));
    this->kernel_ = Kernel2Q::CZ;
  }
  ~GateCZ() override = default;
  Gate2Q<T, B>* GetInverse() override { return this; }
};

template <class T, Backend B>
class GateCH : public Gate2Q<T, B> {
 public:
  GateCH() {
    constexpr T h = consts::rsqrt2<T>;
    this->SetMatrix(utils::ControlledRows<T>({{{h, 0}, {h, 0}, {h, 0}, {-h, 0}}}));
  }
  ~GateCH() override = default;
  Gate2Q<T, B>* GetInverse() override { return this; }
};

template <class T, Backend B>
class GateCP : public Gate2Q<T, B> {
 public:
  explicit GateCP(double lambda) { this->SetMatrix(utils::ControlledRows<T>(utils::PhaseBlock<T>(lambda))); }
  ~GateCP() override = default;
};

template <class T, Backend B>
class GateCS : public GateCP<T, B> {
 public:
  GateCS() : GateCP<T, B>(consts::pi_2<double>) {}
  ~GateCS() override = default;
};

template <class T, Backend B>
class GateCT : public GateCP<T, B> {
 public:
  GateCT() : GateCP<T, B>(consts::pi_4<double>) {}
  ~GateCT() override = default;
};

template <class T, Backend B>
class GateCRX : public Gate2Q<T, B> {
 public:
  explicit GateCRX(double theta) : theta_(theta) {
    Compute();
    this->kernel_ = Kernel2Q::CRX;
  }
  ~GateCRX() override = default;

  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 1);
    theta_ = values[0];
    Compute();
  }

 private:
  void Compute() {
    this->SetMatrix(utils::ControlledRows<T>(utils::RXBlock<T>(theta_)));
    this->DropDerived();
  }
  double theta_;
};

template <class T, Backend B>
class GateCRY : public Gate2Q<T, B> {
 public:
  explicit GateCRY(double theta) : theta_(theta) { Compute(); }
  ~GateCRY() override = default;

  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 1);
    theta_ = values[0];
    Compute();
  }

 private:
  void Compute() {
    this->SetMatrix(utils::ControlledRows<T>(utils::RYBlock<T>(theta_)));
    this->DropDerived();
  }
  double theta_;
};

template <class T, Backend B>
class GateCRZ : public Gate2Q<T, B> {
 public:
  explicit GateCRZ(double theta) : theta_(theta) { Compute(); }
  ~GateCRZ() override = default;

  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 1);
    theta_ = values[0];
    Compute();
  }

 private:
  void Compute() {
    this->SetMatrix(utils::ControlledRows<T>(utils::RZBlock<T>(theta_)));
    this->DropDerived();
  }
  double theta_;
};

template <class T, Backend B>
class GateCR : public Gate2Q<T, B> {
 public:
  GateCR(double theta, double phi) : theta_(theta), phi_(phi) { Compute(); }
  ~GateCR() override = default;

  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 2);
    theta_ = values[0];
    phi_ = values[1];
    Compute();
  }

 private:
  void Compute() {
    this->SetMatrix(utils::ControlledRows<T>(utils::RBlock<T>(theta_, phi_)));
    this->DropDerived();
  }
  double theta_;
  double phi_;
};

template <class T, Backend B>
class GateCU : public Gate2Q<T, B> {
 public:
  GateCU(double theta, double phi, double lambda, double gamma)
      : theta_(theta), phi_(phi), lambda_(lambda), gamma_(gamma) {
    Compute();
  }
  ~GateCU() override = default;

  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 4);
    theta_ = values[0];
    phi_ = values[1];
    lambda_ = values[2];
    gamma_ = values[3];
    Compute();
  }

 private:
  void Compute() {
    this->SetMatrix(utils::ControlledRows<T>(utils::UBlock<T>(theta_, phi_, lambda_, gamma_)));
    this->DropDerived();
  }
  double theta_;
  double phi_;
  double lambda_;
  double gamma_;
};

template <class T, Backend B>
class GateCU3 : public Gate2Q<T, B> {
 public:
  GateCU3(double theta, double phi, double lambda) : theta_(theta), phi_(phi), lambda_(lambda) { Compute(); }
  ~GateCU3() override = default;

  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 3);
    theta_ = values[0];
    phi_ = values[1];
    lambda_ = values[2];
    Compute();
  }

 private:
  void Compute() {
    this->SetMatrix(utils::ControlledRows<T>(utils::U3Block<T>(theta_, phi_, lambda_)));
    this->DropDerived();
  }
  double theta_;
  double phi_;
  double lambda_;
};

template <class T, Backend B>
class GateCU2 : public Gate2Q<T, B> {
 public:
  GateCU2(double phi, double lambda) : phi_(phi), lambda_(lambda) { Compute(); }
  ~GateCU2() override = default;

  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 2);
    phi_ = values[0];
    lambda_ = values[1];
    Compute();
  }

 private:
  void Compute() {
    this->SetMatrix(utils::ControlledRows<T>(utils::U2Block<T>(phi_, lambda_)));
    this->DropDerived();
  }
  double phi_;
  double lambda_;
};

}  // namespace orbitra
