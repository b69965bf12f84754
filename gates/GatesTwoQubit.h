/*
 * Fills a zeroed 16-entry array for each two-qubit gate, entry (i, j) at 4i + j with the first
 * qubit as the high bit of i and j, and passes it to Gate2Q's SetMatrix. Parameterised gates
 * compute their sines and cosines once in the constructor, so a changed angle needs a new gate.
 */
#pragma once

#include <array>
#include <complex>

#include "gates/Consts.h"
#include "gates/Gate2Q.h"
#include "gates/SinCos.h"

namespace orbitra {

template <class T, Backend B>
class GateSWAP : public Gate2Q<T, B> {
 public:
  GateSWAP() {
    std::array<std::complex<T>, 16> m{};
    // Entries 6 and 9 exchange basis states 1 and 2 (|01> and |10>), while 0 and 15 keep |00> and
    // |11>.
    m[0] = m[6] = m[9] = m[15] = T(1);
    this->SetMatrix(m);
  }
  ~GateSWAP() override = default;
  // SWAP is its own inverse, so the gate itself is returned.
  Gate2Q<T, B>* GetInverse() override { return this; }
};

// exp(-i theta/2 X⊗X).
template <class T, Backend B>
class GateRXX : public Gate2Q<T, B> {
 public:
  explicit GateRXX(double theta) {
    T s, c;
    SinCos(theta * 0.5, &s, &c);
    std::array<std::complex<T>, 16> m{};
    // Cosine of half the angle sits on the diagonal and -i times the sine on the anti-diagonal;
    // theta = pi gives -i X⊗X.
    m[0] = m[5] = m[10] = m[15] = c;
    m[3] = m[6] = m[9] = m[12] = std::complex<T>(0, -s);
    this->SetMatrix(m);
  }
  ~GateRXX() override = default;
};

// exp(-i theta/2 Y⊗Y).
template <class T, Backend B>
class GateRYY : public Gate2Q<T, B> {
 public:
  explicit GateRYY(double theta) {
    T s, c;
    SinCos(theta * 0.5, &s, &c);
    std::array<std::complex<T>, 16> m{};
    m[0] = m[5] = m[10] = m[15] = c;
    // Y⊗Y is -1 between |00> and |11> and +1 between |01> and |10>, so the corner entries get +i s
    // and the inner ones -i s.
    m[3] = m[12] = std::complex<T>(0, s);
    m[6] = m[9] = std::complex<T>(0, -s);
    this->SetMatrix(m);
  }
  ~GateRYY() override = default;
};

// exp(-i theta/2 Z⊗Z).
template <class T, Backend B>
class GateRZZ : public Gate2Q<T, B> {
 public:
  explicit GateRZZ(double theta) {
    T sn, cn;
    // cn and sn are the cosine and sine of -(theta * hf_one), giving |00> and |11> their phase;
    // |01> and |10> take the opposite phase, whose cosine is the same cn and whose sine sp is
    // computed separately.
    SinCos(-(theta * consts::hf_one<T>), &sn, &cn);
    const T sp = std::sin(theta * consts::hf_one<T>);
    std::array<std::complex<T>, 16> m{};
    m[0] = m[15] = std::complex<T>(cn, sn);
    m[5] = m[10] = std::complex<T>(cn, sp);
    this->SetMatrix(m);
  }
  ~GateRZZ() override = default;
};

// exp(-i theta/2 Z⊗X), Z on the first qubit.
template <class T, Backend B>
class GateRZX : public Gate2Q<T, B> {
 public:
  explicit GateRZX(double theta) {
    T s, c;
    SinCos(theta * 0.5, &s, &c);
    std::array<std::complex<T>, 16> m{};
    m[0] = m[5] = m[10] = m[15] = c;
    // Where the first qubit is 0 the X block carries -i s and where it is 1 it carries +i s: the
    // sign Z gives that qubit.
    m[1] = m[4] = std::complex<T>(0, -s);
    m[11] = m[14] = std::complex<T>(0, s);
    this->SetMatrix(m);
  }
  ~GateRZX() override = default;
};

// Mixes |01> and |10>; |00> and |11> are left alone.
template <class T, Backend B>
class GateXXplusYY : public Gate2Q<T, B> {
 public:
  GateXXplusYY(double theta, double beta) {
    T sb, cb, s, c;
    SinCos(beta, &sb, &cb);
    SinCos(theta * 0.5, &s, &c);
    std::array<std::complex<T>, 16> m{};
    m[0] = m[15] = T(1);
    m[5] = m[10] = c;
    // With beta = 0 both off-diagonal entries reduce to -i s, and theta = pi then moves |01>
    // entirely to |10> with that phase.
    m[6] = std::complex<T>(-sb * s, -cb * s);  // -i e^{-i beta} s
    m[9] = std::complex<T>(sb * s, -cb * s);   // -i e^{i beta} s
    this->SetMatrix(m);
  }
  ~GateXXplusYY() override = default;
};

}  // namespace orbitra
