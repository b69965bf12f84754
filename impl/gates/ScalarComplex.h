#pragma once

#include <cmath>
#include <cstddef>

#include "impl/state/AmplitudeBlock.h"

namespace orbitra::scalar {

struct C {
  double re;
  double im;
};

// Amplitude a of the block layout: block a >> 2, lane a & 3.
inline C Get(const AmplitudeBlock* d, std::size_t a) {
  return {d[a >> 2].re[a & 3], d[a >> 2].im[a & 3]};
}
inline void Put(AmplitudeBlock* d, std::size_t a, C v) {
  d[a >> 2].re[a & 3] = v.re;
  d[a >> 2].im[a & 3] = v.im;
}

// Same rounding as simd::Mul: one fused op with the rounded second product.
inline C Mul(double er, double ei, C z) {
  return {std::fma(er, z.re, -(ei * z.im)), std::fma(er, z.im, ei * z.re)};
}
inline C Add(C a, C b) {
  return {a.re + b.re, a.im + b.im};
}
inline C Sub(C a, C b) {
  return {a.re - b.re, a.im - b.im};
}
inline C Scale(double s, C z) {
  return {s * z.re, s * z.im};
}
inline C RealCombine(double r, C z, double s, C w) {
  return {std::fma(r, z.re, s * w.re), std::fma(r, z.im, s * w.im)};
}
inline C RealPlusImag(double r, C z, double s, C w) {
  return {std::fma(r, z.re, -(s * w.im)), std::fma(r, z.im, s * w.re)};
}
inline C Neg(C z) {
  return {-z.re, -z.im};
}
// -i*z and i*z are exact.
inline C MinusI(C z) {
  return {z.im, -z.re};
}
inline C PlusI(C z) {
  return {-z.im, z.re};
}

}  // namespace orbitra::scalar
