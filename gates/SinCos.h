#pragma once

#include <cmath>

namespace orbitra {

// sin x and cos x in T, worked out in double and rounded: complex-float
// gates hold the floats nearest the complex-double gates' entries.
template <class T>
inline void SinCos(double x, T* s, T* c) {
  double sd, cd;
  ::sincos(x, &sd, &cd);
  *s = static_cast<T>(sd);
  *c = static_cast<T>(cd);
}

}  // namespace orbitra
