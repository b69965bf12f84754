/*
 * Builds the 2x2 matrices of X, Y and H raised to a real power t from the c2_, s2_ and cs_ terms
 * that GatePower derives from t, and SX as X to the power 0.5; each constructor only fills four
 * entries and hands them to Gate1Q's SetMatrix.
 */
#pragma once

#include <complex>

#include "gates/Consts.h"
#include "gates/Gate1Q.h"
#include "gates/GatePower.h"

namespace orbitra {

// X^t = e^{i pi t/2} RX(pi t).
template <class T, Backend B>
class GatePowerX : public Gate1Q<T, B>, public GatePower<T, B> {
 public:
  explicit GatePowerX(double t) : GatePower<T, B>(t) {
    // The diagonal is c2_ + i cs_ and both off-diagonal entries are s2_ - i cs_, so the matrix is
    // symmetric.
    const std::complex<T> d(this->c2_, this->cs_), o(this->s2_, -this->cs_);
    this->SetMatrix({d, o, o, d});
  }
  ~GatePowerX() override = default;
};

// Y^t = e^{i pi t/2} RY(pi t).
template <class T, Backend B>
class GatePowerY : public Gate1Q<T, B>, public GatePower<T, B> {
 public:
  explicit GatePowerY(double t) : GatePower<T, B>(t) {
    const std::complex<T> d(this->c2_, this->cs_);
    this->SetMatrix({d, std::complex<T>(-this->cs_, -this->s2_), std::complex<T>(this->cs_, this->s2_), d});
  }
  ~GatePowerY() override = default;
};

// H^t = (c^2 + i cs) I + (s^2 - i cs) H.
template <class T, Backend B>
class GatePowerH : public Gate1Q<T, B>, public GatePower<T, B> {
 public:
  explicit GatePowerH(double t) : GatePower<T, B>(t) {
    constexpr T h = consts::rsqrt2<T>;
    const T c2 = this->c2_, s2 = this->s2_, cs = this->cs_;
    // Expanding the formula above with H's entries of ±h: both off-diagonal entries are h (s2 - i
    // cs), the top-left adds h s2 and subtracts h cs in its imaginary part, and the bottom-right
    // does the opposite.
    const std::complex<T> o(h * s2, -(h * cs));
    this->SetMatrix({std::complex<T>(c2 + h * s2, cs - h * cs), o, o, std::complex<T>(c2 - h * s2, cs + h * cs)});
  }
  ~GatePowerH() override = default;
};

template <class T, Backend B>
class GateSX : public GatePowerX<T, B> {
 public:
  GateSX() : GatePowerX<T, B>(0.5) {}
  ~GateSX() override = default;
};

}  // namespace orbitra
