/*
 * Checks CPU double-precision gate classes against textbook matrices written independently in this
 * file, then checks the gates they derive (inverses, controlled forms, powers). Each reference
 * helper returns a row-major std::array: 2x2 as entries 00, 01, 10, 11, and 4x4 with the first
 * qubit as the high index bit. Case tables pair a factory that builds a gate from an Angles tuple
 * with a function giving the expected matrix for the same tuple. The tests run every case over
 * every tuple in kAngles with a tolerance that grows with angle size. Further tests pin exact
 * stored values, cache identity, SetParams rebuilding and kernel tags.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gates/Gates.h"

namespace {

using namespace orbitra;
// Every gate under test uses the double scalar and the CPU backend through the alias C below.
constexpr Backend kCpu = Backend::CPU;
// C<GateX> names the concrete class GateX<double, Backend::CPU>, so each table entry needs only
// the gate template.
template <template <class, Backend> class G>
using C = G<double, kCpu>;
using G1 = C<Gate1Q>;
using G2 = C<Gate2Q>;
using cplx = std::complex<double>;
using M2 = std::array<cplx, 4>;
using M4 = std::array<cplx, 16>;

// acos(-1) gives pi to double precision without relying on a nonstandard M_PI macro.
const double kPi = std::acos(-1.0);
const cplx I(0, 1);

// Textbook forms, written independently of the library's formulas.
cplx E(double x) {
  // E(x) is the unit phase e^{ix}, used to write every phase factor below.
  return std::exp(I * x);
}
M2 Rx(double t) {
  // Entry order is m00, m01, m10, m11, the same row-major order in which Matrix() results are
  // compared.
  return {std::cos(t / 2), -I * std::sin(t / 2), -I * std::sin(t / 2), std::cos(t / 2)};
}
M2 Ry(double t) {
  return {std::cos(t / 2), -std::sin(t / 2), std::sin(t / 2), std::cos(t / 2)};
}
M2 Rz(double t) {
  // Differs from P(t) only by the global phase e^{-it/2}, so RZ and P cases cannot be swapped.
  return {E(-t / 2), 0, 0, E(t / 2)};
}
M2 P(double l) {
  return {1, 0, 0, E(l)};
}
M2 U(double th, double ph, double la, double ga) {
  // With ga = 0 this is the U3 form; for example U(pi, 0, pi, 0) gives c near 0 and s = 1, so the
  // entries are about {0, -E(pi), E(0), 0}, which is X.
  const double c = std::cos(th / 2), s = std::sin(th / 2);
  return {E(ga) * c, -E(ga + la) * s, E(ga + ph) * s, E(ga + ph + la) * c};
}
// exp(-i theta/2 (cos phi X + sin phi Y))
M2 R(double th, double ph) {
  const double c = std::cos(th / 2), s = std::sin(th / 2);
  // n01 is e^{-i ph} and n10 is e^{i ph}, so phi only rotates the phase of the off-diagonal
  // entries.
  const cplx n01 = std::cos(ph) - I * std::sin(ph), n10 = std::cos(ph) + I * std::sin(ph);
  return {c, -I * s * n01, -I * s * n10, c};
}
// Pauli matrices and the identity in the same row-major order.
const M2 kX{0, 1, 1, 0}, kY{0, -I, I, 0}, kZ{1, 0, 0, -1}, kId{1, 0, 0, 1};
const M2 kH{1 / std::sqrt(2.0), 1 / std::sqrt(2.0), 1 / std::sqrt(2.0), -1 / std::sqrt(2.0)};

// Multiplies every entry by a, which may be complex, as in the e^{i pi t} factor of
// InvolutionPower.
M2 Scale(cplx a, const M2& m) {
  return {a * m[0], a * m[1], a * m[2], a * m[3]};
}
M2 Add(const M2& a, const M2& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]};
}
M2 Mul(const M2& a, const M2& b) {
  // Ordinary 2x2 product on row-major entries.
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}
M4 Mul(const M4& a, const M4& b) {
  // The braces zero the accumulator; the += below would otherwise read indeterminate values.
  M4 m{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k) m[r * 4 + c] += a[r * 4 + k] * b[k * 4 + c];
  return m;
}
// a on the first qubit (the more significant index bit), b on the second.
M4 Kron(const M2& a, const M2& b) {
  M4 m{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m[r * 4 + c] = a[(r / 2) * 2 + c / 2] * b[(r % 2) * 2 + c % 2];
  return m;
}
M4 Controlled(const M2& b) {
  M4 m{};
  // The first qubit is the control: rows 0 and 1 (first qubit 0) stay identity, and b fills the
  // lower right block at indices 10, 11, 14 and 15.
  m[0] = m[5] = 1;
  m[10] = b[0], m[11] = b[1], m[14] = b[2], m[15] = b[3];
  return m;
}
// cos(t/2) I - i sin(t/2) a⊗b
M4 PauliRotation(const M2& a, const M2& b, double t) {
  M4 m = Kron(a, b);
  // Scales the whole Kronecker product by -i sin(t/2) before the identity part is added.
  for (int k = 0; k < 16; ++k) m[k] *= -I * std::sin(t / 2);
  // k*5 visits the diagonal indices 0, 5, 10 and 15.
  for (int k = 0; k < 4; ++k) m[k * 5] += std::cos(t / 2);
  return m;
}
// Principal power of a Hermitian involution A (eigenvalues +1, -1).
M2 InvolutionPower(const M2& a, double t) {
  // Splits A into projectors (I+A)/2 and (I-A)/2 and gives the -1 eigenspace the phase e^{i pi t};
  // t = 1 returns A, t = 0 returns I, and t = 0.5 on X gives (I+X)/2 + i(I-X)/2, the SX matrix.
  return Add(Scale(0.5, Add(kId, a)), Scale(0.5 * E(kPi * t), Add(kId, Scale(-1, a))));
}

template <std::size_t K>
double MaxDiff(const std::array<cplx, K>& a, const std::array<cplx, K>& b) {
  double d = 0;
  // Largest modulus of an entrywise difference, so a single wrong entry fails the check.
  for (std::size_t k = 0; k < K; ++k) d = std::max(d, std::abs(a[k] - b[k]));
  return d;
}
template <std::size_t K>
bool Identity(const std::array<cplx, K>& m, double tol) {
  // K = 4 means a 2x2 matrix; any other K is read as 4x4, so only 4 or 16 are meaningful.
  constexpr std::size_t d = K == 4 ? 2 : 4;
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t c = 0; c < d; ++c)
      if (std::abs(m[r * d + c] - (r == c ? 1.0 : 0.0)) > tol) return false;
  return true;
}

struct Angles {
  double a, b, c, d;
};
// Ordinary, zero, quarter turns (entries that vanish) and large values.
const Angles kAngles[] = {{0.7, -1.3, 2.9, 0.4}, {0, 0, 0, 0}, {kPi, kPi / 2, -kPi, 5.0}, {-12.5, 3.3, 100.0, -0.01}};

// Phases of large angles carry the rounding of the angle sums.
double Tol(const Angles& x) {
  // For {-12.5, 3.3, 100, -0.01} the absolute values sum to 115.81, giving 1e-15 * 116.81, about
  // 1.17e-13; all-zero angles get 1e-15.
  return 1e-15 * (1 + std::abs(x.a) + std::abs(x.b) + std::abs(x.c) + std::abs(x.d));
}

struct Case1 {
  std::string name;
  // make returns the gate through the G1 base pointer; expect must read the same Angles fields as
  // make does.
  std::function<std::unique_ptr<G1>(const Angles&)> make;
  std::function<M2(const Angles&)> expect;
};

template <class G, class... A>
std::unique_ptr<G1> Make(A... a) {
  return std::make_unique<G>(a...);
}

std::vector<Case1> Cases1() {
  using A = const Angles&;
  return {
      {"ID", [](A) { return Make<C<GateID>>(); }, [](A) { return kId; }},
      {"X", [](A) { return Make<C<GateX>>(); }, [](A) { return kX; }},
      {"Y", [](A) { return Make<C<GateY>>(); }, [](A) { return kY; }},
      {"Z", [](A) { return Make<C<GateZ>>(); }, [](A) { return kZ; }},
      {"H", [](A) { return Make<C<GateH>>(); }, [](A) { return kH; }},
      {"HXY", [](A) { return Make<C<GateHXY>>(); }, [](A) { return Scale(1 / std::sqrt(2.0), Add(kX, kY)); }},
      {"HYZ", [](A) { return Make<C<GateHYZ>>(); }, [](A) { return Scale(1 / std::sqrt(2.0), Add(kY, kZ)); }},
      {"S", [](A) { return Make<C<GateS>>(); }, [](A) { return P(kPi / 2); }},
      {"T", [](A) { return Make<C<GateT>>(); }, [](A) { return P(kPi / 4); }},
      {"SDG", [](A) { return Make<C<GateSDG>>(); }, [](A) { return P(-kPi / 2); }},
      {"TDG", [](A) { return Make<C<GateTDG>>(); }, [](A) { return P(-kPi / 4); }},
      {"P", [](A x) { return Make<C<GateP>>(x.a); }, [](A x) { return P(x.a); }},
      {"U1", [](A x) { return Make<C<GateU1>>(x.b); }, [](A x) { return P(x.b); }},
      {"PowerZ", [](A x) { return Make<C<GatePowerZ>>(x.c); }, [](A x) { return P(kPi * x.c); }},
      {"RX", [](A x) { return Make<C<GateRX>>(x.a); }, [](A x) { return Rx(x.a); }},
      {"RY", [](A x) { return Make<C<GateRY>>(x.a); }, [](A x) { return Ry(x.a); }},
      {"RZ", [](A x) { return Make<C<GateRZ>>(x.a); }, [](A x) { return Rz(x.a); }},
      {"RNZ", [](A x) { return Make<C<GateRNZ>>(x.b); }, [](A x) { return Rz(x.b); }},
      {"U3", [](A x) { return Make<C<GateU3>>(x.a, x.b, x.c); }, [](A x) { return U(x.a, x.b, x.c, 0); }},
      {"U2", [](A x) { return Make<C<GateU2>>(x.b, x.c); }, [](A x) { return U(kPi / 2, x.b, x.c, 0); }},
      {"U", [](A x) { return Make<C<GateU>>(x.a, x.b, x.c, x.d); }, [](A x) { return U(x.a, x.b, x.c, x.d); }},
      {"R", [](A x) { return Make<C<GateR>>(x.a, x.b); }, [](A x) { return R(x.a, x.b); }},
      {"PowerX", [](A x) { return Make<C<GatePowerX>>(x.d); }, [](A x) { return InvolutionPower(kX, x.d); }},
      {"PowerY", [](A x) { return Make<C<GatePowerY>>(x.d); }, [](A x) { return InvolutionPower(kY, x.d); }},
      {"PowerH", [](A x) { return Make<C<GatePowerH>>(x.d); }, [](A x) { return InvolutionPower(kH, x.d); }},
      {"SX", [](A) { return Make<C<GateSX>>(); }, [](A) { return InvolutionPower(kX, 0.5); }},
  };
}

struct Case2 {
  std::string name;
  std::function<std::unique_ptr<G2>(const Angles&)> make;
  std::function<M4(const Angles&)> expect;
};

template <class G, class... A>
std::unique_ptr<G2> Make2(A... a) {
  // Same as Make, but returns through the two-qubit base G2.
  return std::make_unique<G>(a...);
}

std::vector<Case2> Cases2() {
  using A = const Angles&;
  return {
      {"CX", [](A) { return Make2<C<GateCX>>(); }, [](A) { return Controlled(kX); }},
      {"CY", [](A) { return Make2<C<GateCY>>(); }, [](A) { return Controlled(kY); }},
      {"CZ", [](A) { return Make2<C<GateCZ>>(); }, [](A) { return Controlled(kZ); }},
      {"CH", [](A) { return Make2<C<GateCH>>(); }, [](A) { return Controlled(kH); }},
      {"CP", [](A x) { return Make2<C<GateCP>>(x.a); }, [](A x) { return Controlled(P(x.a)); }},
      {"CS", [](A) { return Make2<C<GateCS>>(); }, [](A) { return Controlled(P(kPi / 2)); }},
      {"CT", [](A) { return Make2<C<GateCT>>(); }, [](A) { return Controlled(P(kPi / 4)); }},
      {"CRX", [](A x) { return Make2<C<GateCRX>>(x.a); }, [](A x) { return Controlled(Rx(x.a)); }},
      {"CRY", [](A x) { return Make2<C<GateCRY>>(x.b); }, [](A x) { return Controlled(Ry(x.b)); }},
      {"CRZ", [](A x) { return Make2<C<GateCRZ>>(x.c); }, [](A x) { return Controlled(Rz(x.c)); }},
      {"CR", [](A x) { return Make2<C<GateCR>>(x.a, x.b); }, [](A x) { return Controlled(R(x.a, x.b)); }},
      {"CU", [](A x) { return Make2<C<GateCU>>(x.a, x.b, x.c, x.d); },
       [](A x) { return Controlled(U(x.a, x.b, x.c, x.d)); }},
      {"CU3", [](A x) { return Make2<C<GateCU3>>(x.a, x.b, x.c); },
       [](A x) { return Controlled(U(x.a, x.b, x.c, 0)); }},
      {"CU2", [](A x) { return Make2<C<GateCU2>>(x.b, x.c); }, [](A x) { return Controlled(U(kPi / 2, x.b, x.c, 0)); }},
      {"SWAP", [](A) { return Make2<C<GateSWAP>>(); },
       [](A) { return M4{1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}; }},
      {"RXX", [](A x) { return Make2<C<GateRXX>>(x.a); }, [](A x) { return PauliRotation(kX, kX, x.a); }},
      {"RYY", [](A x) { return Make2<C<GateRYY>>(x.b); }, [](A x) { return PauliRotation(kY, kY, x.b); }},
      {"RZZ", [](A x) { return Make2<C<GateRZZ>>(x.c); }, [](A x) { return PauliRotation(kZ, kZ, x.c); }},
      {"RZX", [](A x) { return Make2<C<GateRZX>>(x.d); }, [](A x) { return PauliRotation(kZ, kX, x.d); }},
      {"XXplusYY", [](A x) { return Make2<C<GateXXplusYY>>(x.a, x.b); },
       [](A x) {
         const double c = std::cos(x.a / 2), s = std::sin(x.a / 2);
         // Only the 01/10 block mixes; the off-diagonal phases are e^{-ib} in row 1 and e^{ib} in
         // row 2, and states 00 and 11 are untouched.
         return M4{1, 0, 0, 0, 0, c, -I * E(-x.b) * s, 0, 0, -I * E(x.b) * s, c, 0, 0, 0, 0, 1};
       }},
  };
}

TEST(GateMatrices, SingleQubitClassesMatchTheirFormulas) {
  for (const auto& cs : Cases1())
    for (const auto& a : kAngles) {
      // A fresh gate per angle tuple, so no state carries between checks.
      auto g = cs.make(a);
      EXPECT_LT(MaxDiff(g->Matrix(), cs.expect(a)), Tol(a))
          << cs.name << " at " << a.a << "," << a.b << "," << a.c << "," << a.d;
    }
}

TEST(GateMatrices, TwoQubitClassesMatchTheirFormulas) {
  for (const auto& cs : Cases2())
    for (const auto& a : kAngles) {
      auto g = cs.make(a);
      EXPECT_LT(MaxDiff(g->Matrix(), cs.expect(a)), Tol(a))
          << cs.name << " at " << a.a << "," << a.b << "," << a.c << "," << a.d;
    }
}

TEST(GateMatrices, StoredConstantsAreExact) {
  struct Exact {
    std::string name;
    M2 m;
    M2 want;
  };
  // The two constants differ only in the last bit, and the table requires whichever one each gate
  // stores.
  const double h = 0.7071067811865475, hn = 0.7071067811865476;
  const Exact table[] = {
      {"S", C<GateS>().Matrix(), {1, 0, 0, cplx(6.123233995736766e-17, 1)}},
      {"T", C<GateT>().Matrix(), {1, 0, 0, cplx(hn, h)}},
      {"SDG", C<GateSDG>().Matrix(), {1, 0, 0, cplx(6.123233995736766e-17, -1)}},
      {"TDG", C<GateTDG>().Matrix(), {1, 0, 0, cplx(hn, -h)}},
      {"H", C<GateH>().Matrix(), {h, h, h, -h}},
      {"HXY", C<GateHXY>().Matrix(), {0, cplx(h, -h), cplx(h, h), 0}},
      {"SX",
       C<GateSX>().Matrix(),
       {cplx(0.5000000000000001, 0.5), cplx(0.4999999999999999, -0.5), cplx(0.4999999999999999, -0.5),
        cplx(0.5000000000000001, 0.5)}},
      {"PowerZ(0.5)", C<GatePowerZ>(0.5).Matrix(), C<GateS>().Matrix()},
      {"U2(0,0)", C<GateU2>(0, 0).Matrix(), {hn, -hn, hn, hn}},
  };
  for (const auto& e : table)
    for (int k = 0; k < 4; ++k) {
      // Real and imaginary parts are compared separately so the message names the failing
      // component.
      EXPECT_EQ(e.m[k].real(), e.want[k].real()) << e.name << " entry " << k;
      EXPECT_EQ(e.m[k].imag(), e.want[k].imag()) << e.name << " entry " << k;
    }
  // The two spellings of 1/sqrt(2) agree only up to rounding.
  EXPECT_LT(MaxDiff(C<GateU2>(0, kPi).Matrix(), C<GateH>().Matrix()), 1e-15);
  // U2(0, pi) and H agree to 1e-15, yet their first entries differ, so neither may stand in for
  // the other in the exact table.
  EXPECT_NE(C<GateU2>(0, kPi).Matrix()[0], C<GateH>().Matrix()[0]);
}

TEST(GateMatrices, GenericGatesKeepTheirRowOrderEntries) {
  const M2 m1{cplx(1, 2), cplx(3, 4), cplx(5, 6), cplx(7, 8)};
  // Arbitrary non-unitary entries show the span constructor stores them in the given row order,
  // with no transpose or normalising.
  EXPECT_EQ(G1(std::span<const cplx, 4>(m1)).Matrix(), m1);
  M4 m2;
  for (int k = 0; k < 16; ++k) m2[k] = cplx(k, -k);
  EXPECT_EQ(G2(std::span<const cplx, 16>(m2)).Matrix(), m2);
}

TEST(DerivedGates, EveryInverseUndoesItsGate) {
  for (const auto& cs : Cases1())
    for (const auto& a : kAngles) {
      auto g = cs.make(a);
      const M2 m = g->Matrix();
      // Both product orders must give the identity within an absolute 1e-14.
      EXPECT_TRUE(Identity(Mul(g->GetInverse()->Matrix(), m), 1e-14)) << cs.name;
      EXPECT_TRUE(Identity(Mul(m, g->GetInverse()->Matrix()), 1e-14)) << cs.name;
    }
  for (const auto& cs : Cases2())
    for (const auto& a : kAngles) {
      auto g = cs.make(a);
      // Two-qubit cases check only the inverse-first product.
      EXPECT_TRUE(Identity(Mul(g->GetInverse()->Matrix(), g->Matrix()), 1e-14)) << cs.name;
    }
  // Generic matrices too.
  const M2 u{cplx(0.6, 0), cplx(0, 0.8), cplx(0, 0.8), cplx(0.6, 0)};
  G1 g{std::span<const cplx, 4>(u)};
  EXPECT_TRUE(Identity(Mul(g.GetInverse()->Matrix(), u), 1e-15));
}

TEST(DerivedGates, InverseKindsFollowTheCatalogue) {
  C<GateX> x;
  C<GateHYZ> hyz;
  C<GateSWAP> swap;
  C<GateCH> ch;
  // Self-inverse gates return their own address rather than a new object.
  EXPECT_EQ(x.GetInverse(), &x);
  EXPECT_EQ(hyz.GetInverse(), &hyz);
  EXPECT_EQ(swap.GetInverse(), &swap);
  EXPECT_EQ(ch.GetInverse(), &ch);

  C<GateS> s;
  // The inverse of S is a GateP holding -pi/2, not a GateSDG, yet its matrix still equals SDG's
  // exactly.
  auto* sinv = dynamic_cast<C<GateP>*>(s.GetInverse());
  ASSERT_NE(sinv, nullptr);
  EXPECT_EQ(sinv->Lambda(), -kPi / 2);
  EXPECT_EQ(sinv->Matrix(), C<GateSDG>().Matrix());
  EXPECT_EQ(C<GateRZ>(0.3).GetInverse()->Matrix(), C<GateRZ>(-0.3).Matrix());
  // The U3 inverse negates theta and swaps the negated phi and lambda: (0.1, 0.2, 0.3) becomes
  // (-0.1, -0.3, -0.2).
  EXPECT_EQ(C<GateU3>(0.1, 0.2, 0.3).GetInverse()->Matrix(), C<GateU3>(-0.1, -0.3, -0.2).Matrix());
  // The R inverse negates theta and keeps phi.
  EXPECT_EQ(C<GateR>(0.1, 0.2).GetInverse()->Matrix(), C<GateR>(-0.1, 0.2).Matrix());
  // No longer the gate itself: these are not self-inverse.
  C<GateRNZ> rnz(0.5);
  C<GateCRX> crx(0.5);
  // RNZ and CRX hand out a separate inverse object.
  EXPECT_NE(rnz.GetInverse(), &rnz);
  EXPECT_NE(crx.GetInverse(), &crx);
}

TEST(DerivedGates, CachesHandOutOneObject) {
  C<GateRX> rx(0.4);
  // Repeated calls return the same pointer, so each derived gate is built once and kept by the
  // gate.
  EXPECT_EQ(rx.GetInverse(), rx.GetInverse());
  EXPECT_EQ(rx.GetControl(), rx.GetControl());
  C<GatePowerY> py(0.3);
  EXPECT_EQ(py.GetInverse(), py.GetInverse());
  C<GateRZZ> rzz(0.3);
  EXPECT_EQ(rzz.GetInverse(), rzz.GetInverse());
}

TEST(DerivedGates, ControlledFormsEqualTheTwoQubitClasses) {
  const double th = 0.9, ph = -0.4, la = 2.2, ga = 0.6;
  struct Row {
    std::string name;
    std::unique_ptr<G1> gate;
    std::unique_ptr<G2> direct;
  };
  Row rows[] = {
      {"X", Make<C<GateX>>(), Make2<C<GateCX>>()},
      {"Y", Make<C<GateY>>(), Make2<C<GateCY>>()},
      {"Z", Make<C<GateZ>>(), Make2<C<GateCZ>>()},
      {"H", Make<C<GateH>>(), Make2<C<GateCH>>()},
      {"S", Make<C<GateS>>(), Make2<C<GateCP>>(kPi / 2)},
      {"TDG", Make<C<GateTDG>>(), Make2<C<GateCP>>(-kPi / 4)},
      {"P", Make<C<GateP>>(la), Make2<C<GateCP>>(la)},
      {"RX", Make<C<GateRX>>(th), Make2<C<GateCRX>>(th)},
      {"RY", Make<C<GateRY>>(th), Make2<C<GateCRY>>(th)},
      {"RZ", Make<C<GateRZ>>(th), Make2<C<GateCRZ>>(th)},
      {"R", Make<C<GateR>>(th, ph), Make2<C<GateCR>>(th, ph)},
      {"U", Make<C<GateU>>(th, ph, la, ga), Make2<C<GateCU>>(th, ph, la, ga)},
      {"U3", Make<C<GateU3>>(th, ph, la), Make2<C<GateCU3>>(th, ph, la)},
      {"U2", Make<C<GateU2>>(ph, la), Make2<C<GateCU2>>(ph, la)},
  };
  for (auto& r : rows) {
    // GetControl hands out a raw G2 pointer, or nullptr when the gate has no controlled form.
    G2* c = r.gate->GetControl();
    ASSERT_NE(c, nullptr) << r.name;
    // Dynamic types must match, so S's controlled form is a GateCP, not some other class.
    EXPECT_EQ(typeid(*c), typeid(*r.direct)) << r.name;
    EXPECT_EQ(c->Matrix(), r.direct->Matrix()) << r.name;
    // Exact equality with the reference block matrix built from the gate's own Matrix().
    EXPECT_EQ(c->Matrix(), Controlled(r.gate->Matrix())) << r.name;
    // The controlled form must also carry the same kernel tag as the directly built class.
    EXPECT_EQ(c->kernel_, r.direct->kernel_) << r.name;
  }
  // These four gates return nullptr from GetControl.
  EXPECT_EQ(C<GateID>().GetControl(), nullptr);
  EXPECT_EQ(C<GateHXY>().GetControl(), nullptr);
  EXPECT_EQ(C<GateRNZ>(1).GetControl(), nullptr);
  EXPECT_EQ(C<GateSX>().GetControl(), nullptr);
}

TEST(DerivedGates, PowersOfFixedAndPhaseGates) {
  C<GateX> x;
  EXPECT_LT(MaxDiff(C<GatePowerX>(1).Matrix(), kX), 1e-15);
  // X to the powers 1 and -1 both give X, since X is its own inverse.
  EXPECT_LT(MaxDiff(C<GatePowerX>(-1).Matrix(), kX), 1e-15);
  EXPECT_LT(MaxDiff(C<GatePowerX>(0).Matrix(), kId), 1e-15);
  // GetPower returns a shared pointer; for X it is a GatePowerX.
  EXPECT_NE(dynamic_cast<C<GatePowerX>*>(x.GetPower(0.3).get()), nullptr);
  // X^0.5 must equal the SX constant bit for bit.
  EXPECT_EQ(x.GetPower(0.5)->Matrix(), C<GateSX>().Matrix());
  auto zh = C<GateZ>().GetPower(0.5);
  // Powers of Z come back as GatePowerZ, and Z^0.5 equals S exactly.
  EXPECT_NE(dynamic_cast<C<GatePowerZ>*>(zh.get()), nullptr);
  EXPECT_EQ(zh->Matrix(), C<GateS>().Matrix());
  EXPECT_LT(MaxDiff(C<GateH>().GetPower(2)->Matrix(), kId), 1e-15);
  EXPECT_LT(MaxDiff(C<GateY>().GetPower(0.5)->Matrix(), InvolutionPower(kY, 0.5)), 1e-15);

  const M2 sx = C<GateSX>().Matrix();
  EXPECT_LT(MaxDiff(Mul(sx, sx), kX), 1e-15);
  const M2 s = C<GateS>().Matrix(), t = C<GateT>().Matrix();
  EXPECT_LT(MaxDiff(Mul(s, s), kZ), 1e-15);
  // Checks the stored constants against each other: SX squared is X, S squared is Z and T squared
  // is S.
  EXPECT_LT(MaxDiff(Mul(t, t), s), 1e-15);

  // Exact matches mean the power scales the angle: T^2 is P(pi/2), RY(0.5)^-1.5 is RY(-0.75), and
  // R(0.8, 0.3)^2 is R(1.6, 0.3) with phi unchanged.
  EXPECT_EQ(C<GateT>().GetPower(2)->Matrix(), C<GateP>(kPi / 2).Matrix());
  EXPECT_EQ(C<GateRY>(0.5).GetPower(-1.5)->Matrix(), C<GateRY>(-0.75).Matrix());
  EXPECT_EQ(C<GateR>(0.8, 0.3).GetPower(2)->Matrix(), C<GateR>(1.6, 0.3).Matrix());

  // Without a power of its own a gate is its own power, not owned by the caller.
  C<GateHXY> hxy;
  // HXY has no power of its own, so GetPower returns a handle to hxy itself.
  auto self = hxy.GetPower(0.5);
  EXPECT_EQ(self.get(), &hxy);
  // use_count 0 while get() is the gate's address means the handle owns nothing, so dropping it
  // never deletes hxy.
  EXPECT_EQ(self.use_count(), 0);
}

// GetPower(t) of U, U3, U2 and R must be the t-th power of the matrix.
TEST(DerivedGates, PowersOfGeneralGatesAreMatrixPowers) {
  // Four general gate kinds per angle tuple, plus three U cases whose matrices sit at or near
  // diagonal and anti-diagonal forms.
  std::vector<std::unique_ptr<G1>> gates;
  for (const auto& a : kAngles) {
    gates.push_back(Make<C<GateU>>(a.a, a.b, a.c, a.d));
    gates.push_back(Make<C<GateU3>>(a.a, a.b, a.c));
    gates.push_back(Make<C<GateU2>>(a.b, a.c));
    gates.push_back(Make<C<GateR>>(a.a, a.b));
  }
  gates.push_back(Make<C<GateU>>(0.0, 0.3, 0.9, 0.2));   // diagonal
  gates.push_back(Make<C<GateU>>(kPi, 0.3, 0.9, 0.2));   // anti-diagonal
  gates.push_back(Make<C<GateU>>(1e-9, 0.3, 0.9, 0.2));  // nearly diagonal
  for (const auto& g : gates) {
    const M2 m = g->Matrix();
    EXPECT_LT(MaxDiff(g->GetPower(1)->Matrix(), m), 1e-13);
    EXPECT_LT(MaxDiff(g->GetPower(0)->Matrix(), kId), 1e-13);
    EXPECT_LT(MaxDiff(g->GetPower(2)->Matrix(), Mul(m, m)), 1e-13);
    // Power -1 must agree with the separately built inverse.
    EXPECT_LT(MaxDiff(g->GetPower(-1)->Matrix(), g->GetInverse()->Matrix()), 1e-13);
    const M2 half = g->GetPower(0.5)->Matrix();
    // The half power squared and the third power cubed must return the original matrix within
    // 1e-13.
    EXPECT_LT(MaxDiff(Mul(half, half), m), 1e-13);
    const M2 third = g->GetPower(1.0 / 3)->Matrix();
    EXPECT_LT(MaxDiff(Mul(third, Mul(third, third)), m), 1e-13);
  }
  // The principal root agrees with the catalogue's X^t.
  EXPECT_LT(MaxDiff(C<GateU3>(kPi, 0, kPi).GetPower(0.5)->Matrix(), C<GateSX>().Matrix()), 1e-15);
}

TEST(DerivedGates, SetParamsRebuildsMatrixAndDerivedGates) {
  C<GateRX> rx(0.3);
  // Filling the inverse and control caches first shows that SetParams rebuilds them instead of
  // leaving them stale.
  rx.GetInverse();
  rx.GetControl();
  // RX reads only the first value.
  rx.SetParams({1.1, 99.0});  // extra values are ignored
  EXPECT_EQ(rx.Matrix(), C<GateRX>(1.1).Matrix());
  EXPECT_EQ(rx.GetInverse()->Matrix(), C<GateRX>(-1.1).Matrix());
  EXPECT_EQ(rx.GetControl()->Matrix(), C<GateCRX>(1.1).Matrix());
  EXPECT_EQ(rx.GetPower(2)->Matrix(), C<GateRX>(2.2).Matrix());

  C<GateS> s;
  s.GetControl();
  // After SetParams, S matches P(0.25), and its cached control matches CP(0.25).
  s.SetParams({0.25});
  EXPECT_EQ(s.Matrix(), C<GateP>(0.25).Matrix());
  EXPECT_EQ(s.GetControl()->Matrix(), C<GateCP>(0.25).Matrix());

  C<GateRNZ> rnz(0.3);
  rnz.GetInverse();
  // RNZ's rebuilt matrix and inverse follow the RZ formulas for the new angle.
  rnz.SetParams({0.7});
  EXPECT_EQ(rnz.Matrix(), C<GateRZ>(0.7).Matrix());
  EXPECT_EQ(rnz.GetInverse()->Matrix(), C<GateRZ>(-0.7).Matrix());

  struct Row2 {
    std::unique_ptr<G2> gate;
    std::vector<double> values;
    std::unique_ptr<G2> want;
  };
  Row2 rows[] = {
      {Make2<C<GateCRX>>(0.1), {0.5}, Make2<C<GateCRX>>(0.5)},
      {Make2<C<GateCRY>>(0.1), {0.5}, Make2<C<GateCRY>>(0.5)},
      {Make2<C<GateCRZ>>(0.1), {0.5}, Make2<C<GateCRZ>>(0.5)},
      {Make2<C<GateCR>>(0.1, 0.2), {0.5, 0.6}, Make2<C<GateCR>>(0.5, 0.6)},
      {Make2<C<GateCU>>(0.1, 0.2, 0.3, 0.4), {1, 2, 3, 4}, Make2<C<GateCU>>(1, 2, 3, 4)},
      {Make2<C<GateCU3>>(0.1, 0.2, 0.3), {1, 2, 3}, Make2<C<GateCU3>>(1, 2, 3)},
      {Make2<C<GateCU2>>(0.1, 0.2), {1, 2}, Make2<C<GateCU2>>(1, 2)},
      // These ignore the call.
      {Make2<C<GateCP>>(0.1), {0.5}, Make2<C<GateCP>>(0.1)},
      {Make2<C<GateRXX>>(0.1), {0.5}, Make2<C<GateRXX>>(0.1)},
  };
  for (auto& r : rows) {
    r.gate->GetInverse();
    r.gate->SetParams(r.values);
    EXPECT_EQ(r.gate->Matrix(), r.want->Matrix());
    EXPECT_TRUE(Identity(Mul(r.gate->GetInverse()->Matrix(), r.gate->Matrix()), 1e-15));
  }

  C<GateU3> u3(0.1, 0.2, 0.3);
  const M2 before = u3.Matrix();
  u3.SetParams({1, 2, 3});
  // U3 keeps its old matrix after SetParams.
  EXPECT_EQ(u3.Matrix(), before);

  // Too few values throws std::invalid_argument: CU needs four, and RX needs at least one.
  EXPECT_THROW(C<GateCU>(1, 2, 3, 4).SetParams({1, 2, 3}), std::invalid_argument);
  EXPECT_THROW(C<GateRX>(1).SetParams({}), std::invalid_argument);
}

TEST(DerivedGates, KernelKindsMatchTheMatrixStructure) {
  // The kernel tag follows matrix structure: fixed Paulis and H get their own tags, T and PowerZ
  // share Phase, while RNZ and SX stay Generic.
  EXPECT_EQ(C<GateX>().kernel_, Kernel1Q::X);
  EXPECT_EQ(C<GateY>().kernel_, Kernel1Q::Y);
  EXPECT_EQ(C<GateZ>().kernel_, Kernel1Q::Z);
  EXPECT_EQ(C<GateH>().kernel_, Kernel1Q::H);
  EXPECT_EQ(C<GateT>().kernel_, Kernel1Q::Phase);
  EXPECT_EQ(C<GatePowerZ>(0.2).kernel_, Kernel1Q::Phase);
  EXPECT_EQ(C<GateRX>(1).kernel_, Kernel1Q::RX);
  EXPECT_EQ(C<GateRY>(1).kernel_, Kernel1Q::RY);
  EXPECT_EQ(C<GateRZ>(1).kernel_, Kernel1Q::RZ);
  EXPECT_EQ(C<GateRNZ>(1).kernel_, Kernel1Q::Generic);
  EXPECT_EQ(C<GateSX>().kernel_, Kernel1Q::Generic);
  EXPECT_EQ(C<GateCX>().kernel_, Kernel2Q::CX);
  EXPECT_EQ(C<GateCZ>().kernel_, Kernel2Q::CZ);
  EXPECT_EQ(C<GateCRX>(1).kernel_, Kernel2Q::CRX);
  EXPECT_EQ(C<GateCS>().kernel_, Kernel2Q::Generic);
  // An inverse holding an adjoint has no structure the engine could rely on.
  EXPECT_EQ(C<GateCRX>(1).GetInverse()->kernel_, Kernel2Q::Generic);
  EXPECT_EQ(C<GateRZ>(1).GetInverse()->kernel_, Kernel1Q::RZ);
}

}  // namespace
