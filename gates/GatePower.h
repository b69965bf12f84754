#pragma once

#include <cmath>

#include "gates/Consts.h"
#include "support/Backend.h"

namespace orbitra {

// Exponent t of a power gate with s = sin(pi t / 2), c = cos(pi t / 2) and
// the products its matrix is written in.
template <class T, Backend B>
class GatePower {
 public:
  explicit GatePower(double t) : exponent_(t) {
    ::sincos(t * consts::pi_2<double>, &s_, &c_);
    cs_ = c_ * s_;
    c2_ = c_ * c_;
    s2_ = s_ * s_;
  }

 protected:
  double exponent_;
  double s_ = 0;
  double c_ = 0;
  double cs_ = 0;
  double c2_ = 0;
  double s2_ = 0;
};

}  // namespace orbitra
