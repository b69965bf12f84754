/*
 * Builds the 4x4 matrices of the two-qubit controlled gates from 2x2 blocks. The utils functions
 * compute a block from angles, ControlledRows embeds it under a control, and each gate class
 * passes the result to SetMatrix in its constructor. Fixed gates use constant blocks. The
 * parameterized ones derive from ControlledBlockGate, which stores its N angles as doubles,
 * converts them to T only when a block is made, and rebuilds the matrix on SetParams.
 */
#pragma once

#include <algorithm>
#include <array>
#include <complex>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "gates/Consts.h"
#include "gates/Gate2Q.h"
#include "gates/SinCos.h"

namespace orbitra {

namespace utils {

// 2x2 blocks shared by the single-qubit gates and their controlled forms, so
// both hold the same entries. Row order.
template <class T>
using Block = std::array<std::complex<T>, 4>;

template <class T>
Block<T> RXBlock(T theta) {
  T s, c;
  // s and c are the sine and cosine of theta * hf_one, the angle every rotation block below uses;
  // the result is [[c, -i s], [-i s, c]].
  SinCos(theta * consts::hf_one<T>, &s, &c);
  return {{{c, 0}, {0, -s}, {0, -s}, {c, 0}}};
}

template <class T>
Block<T> RYBlock(T theta) {
  T s, c;
  SinCos(theta * consts::hf_one<T>, &s, &c);
  return {{{c, 0}, {-s, 0}, {s, 0}, {c, 0}}};
}

template <class T>
Block<T> RZBlock(T theta) {
  // The block is diagonal, diag(c - i s, c + i s): equal and opposite phases on the two basis
  // states.
  T s, c;
  SinCos(theta * consts::hf_one<T>, &s, &c);
  return {{{c, -s}, {0, 0}, {0, 0}, {c, s}}};
}

template <class T>
Block<T> PhaseBlock(T lambda) {
  T s, c;
  // Unlike the rotations, lambda is used whole rather than scaled by hf_one, and only the second
  // diagonal entry gets a phase.
  SinCos(lambda, &s, &c);
  return {{{1, 0}, {0, 0}, {0, 0}, {c, s}}};
}

// Rotation by theta about (cos phi, sin phi, 0): [[c, -i e^{-i phi} s], [-i e^{i phi} s, c]].
template <class T>
Block<T> RBlock(T theta, T phi) {
  T sp, cp, s, c;
  SinCos(phi, &sp, &cp);
  SinCos(theta * consts::hf_one<T>, &s, &c);
  return {{{c, 0}, {-sp * s, -cp * s}, {sp * s, -cp * s}, {c, 0}}};
}

template <class T>
Block<T> U3Block(T theta, T phi, T lambda) {
  T sl, cl, sp, cp, s, c, spl, cpl;
  SinCos(lambda, &sl, &cl);
  SinCos(phi, &sp, &cp);
  SinCos(theta * consts::hf_one<T>, &s, &c);
  // The last entry's phase comes from one SinCos of phi + lambda rather than a product of the phi
  // and lambda phases, giving [[c, -e^{i lambda} s], [e^{i phi} s, e^{i(phi + lambda)} c]].
  SinCos(phi + lambda, &spl, &cpl);
  return {{{c, 0}, {-s * cl, -s * sl}, {s * cp, s * sp}, {c * cpl, c * spl}}};
}

template <class T>
Block<T> U2Block(T phi, T lambda) {
  // This is the U3 layout with both c and s replaced by h, the constant rsqrt2_nearest, and phi +
  // lambda again taken from its own SinCos.
  constexpr T h = consts::rsqrt2_nearest<T>;
  T sp, cp, sl, cl, spl, cpl;
  SinCos(phi, &sp, &cp);
  SinCos(lambda, &sl, &cl);
  SinCos(phi + lambda, &spl, &cpl);
  return {{{h, 0}, {-h * cl, -h * sl}, {h * cp, h * sp}, {h * cpl, h * spl}}};
}

// e^{i gamma} U3(theta, phi, lambda), each phase from its own sum.
template <class T>
Block<T> UBlock(T theta, T phi, T lambda, T gamma) {
  T sg, cg, slg, clg, splg, cplg, spg, cpg, s, c;
  SinCos(gamma, &sg, &cg);
  SinCos(lambda + gamma, &slg, &clg);
  SinCos(phi + lambda + gamma, &splg, &cplg);
  SinCos(phi + gamma, &spg, &cpg);
  SinCos(theta * consts::hf_one<T>, &s, &c);
  return {{{c * cg, c * sg}, {-s * clg, -s * slg}, {s * cpg, s * spg}, {c * cplg, c * splg}}};
}

// Identity on first qubit 0, b on the second where the first is 1.
template <class T>
std::array<std::complex<T>, 16> ControlledRows(const Block<T>& b) {
  // m is row-major, and the first qubit selects the row pair: m[0] and m[5] are the diagonal of
  // rows 0 and 1, while m[10], m[11], m[14] and m[15] are rows 2 and 3 in columns 2 and 3. With b
  // the X block, basis states 2 and 3 swap and 0 and 1 stay.
  std::array<std::complex<T>, 16> m{};
  m[0] = m[5] = T(1);
  m[10] = b[0];
  m[11] = b[1];
  m[14] = b[2];
  m[15] = b[3];
  return m;
}

inline void RequireParams(const std::vector<double>& values, std::size_t n) {
  // Only a shortfall is rejected; callers copy just the first n values.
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
  // CX is its own inverse, so the gate itself is returned; CY, CZ and CH below do the same.
  Gate2Q<T, B>* GetInverse() override { return this; }
};

template <class T, Backend B>
class GateCY : public Gate2Q<T, B> {
 public:
  // The block is Y; unlike CX and CZ, no kernel is set.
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
  // This is a CP with the fixed angle consts::pi_2; CT below uses consts::pi_4.
  GateCS() : GateCP<T, B>(consts::pi_2<double>) {}
  ~GateCS() override = default;
};

template <class T, Backend B>
class GateCT : public GateCP<T, B> {
 public:
  GateCT() : GateCP<T, B>(consts::pi_4<double>) {}
  ~GateCT() override = default;
};

// A controlled gate whose block is built from its parameters by MakeBlock;
// SetParams takes new values in constructor order and rebuilds the matrix.
template <class T, Backend B, std::size_t N, auto MakeBlock>
class ControlledBlockGate : public Gate2Q<T, B> {
 public:
  // Exactly N arguments of any type are accepted. Each is cast to double, so the stored parameters
  // keep double precision whatever T is.
  template <class... A>
  requires(sizeof...(A) == N) explicit ControlledBlockGate(A... params) : params_{static_cast<double>(params)...} {
    Compute();
  }
  ~ControlledBlockGate() override = default;

  // values is taken by value; fewer than N entries throw, and only the first N are copied, in
  // constructor order.
  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, N);
    std::copy_n(values.begin(), N, params_.begin());
    Compute();
  }

 private:
  void Compute() {
    // std::apply unpacks the array into MakeBlock's arguments, converting each double to T; for
    // example, GateCU passes (theta, phi, lambda, gamma) to UBlock.
    const auto block = std::apply([](auto... p) { return MakeBlock(static_cast<T>(p)...); }, params_);
    this->SetMatrix(utils::ControlledRows<T>(block));
    this->DropDerived();
  }
  std::array<double, N> params_;  // the gate's parameters, in constructor order
};

template <class T, Backend B>
class GateCRX : public ControlledBlockGate<T, B, 1, &utils::RXBlock<T>> {
 public:
  explicit GateCRX(double theta) : ControlledBlockGate<T, B, 1, &utils::RXBlock<T>>(theta) {
    // Of the block-built gates, only CRX sets a kernel; CRY, CRZ, CR and the CU variants leave
    // kernel_ untouched.
    this->kernel_ = Kernel2Q::CRX;
  }
  ~GateCRX() override = default;
};

template <class T, Backend B>
class GateCRY : public ControlledBlockGate<T, B, 1, &utils::RYBlock<T>> {
 public:
  explicit GateCRY(double theta) : ControlledBlockGate<T, B, 1, &utils::RYBlock<T>>(theta) {}
  ~GateCRY() override = default;
};

template <class T, Backend B>
class GateCRZ : public ControlledBlockGate<T, B, 1, &utils::RZBlock<T>> {
 public:
  explicit GateCRZ(double theta) : ControlledBlockGate<T, B, 1, &utils::RZBlock<T>>(theta) {}
  ~GateCRZ() override = default;
};

template <class T, Backend B>
class GateCR : public ControlledBlockGate<T, B, 2, &utils::RBlock<T>> {
 public:
  GateCR(double theta, double phi) : ControlledBlockGate<T, B, 2, &utils::RBlock<T>>(theta, phi) {}
  ~GateCR() override = default;
};

template <class T, Backend B>
class GateCU : public ControlledBlockGate<T, B, 4, &utils::UBlock<T>> {
 public:
  GateCU(double theta, double phi, double lambda, double gamma)
      : ControlledBlockGate<T, B, 4, &utils::UBlock<T>>(theta, phi, lambda, gamma) {}
  ~GateCU() override = default;
};

template <class T, Backend B>
class GateCU3 : public ControlledBlockGate<T, B, 3, &utils::U3Block<T>> {
 public:
  GateCU3(double theta, double phi, double lambda)
      : ControlledBlockGate<T, B, 3, &utils::U3Block<T>>(theta, phi, lambda) {}
  ~GateCU3() override = default;
};

template <class T, Backend B>
class GateCU2 : public ControlledBlockGate<T, B, 2, &utils::U2Block<T>> {
 public:
  GateCU2(double phi, double lambda) : ControlledBlockGate<T, B, 2, &utils::U2Block<T>>(phi, lambda) {}
  ~GateCU2() override = default;
};

}  // namespace orbitra
