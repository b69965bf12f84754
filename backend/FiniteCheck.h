#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "support/LogAndThrow.h"

namespace orbitra {

// A NaN or infinity that reaches the amplitudes makes every probability
// NaN, and the samplers then answer as if the state were some basis state:
// a plausible answer to a meaningless question. Such numbers are refused at
// the door instead, naming what carried them, and logged at error level.

inline std::string NumberText(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::isnan(x) ? std::fabs(x) : x);  // never "-nan"
  return text;
}

template <class T>
std::string ComplexText(const std::complex<T>& z) {
  return "(" + NumberText(z.real()) + ", " + NumberText(z.imag()) + ")";
}

template <class T>
bool IsFinite(const std::complex<T>& z) {
  return std::isfinite(z.real()) && std::isfinite(z.imag());
}

// A gate's angles and matrix entries.
template <class T>
void RequireFiniteGate(const std::string& name, const std::vector<T>& parameters,
                       const std::vector<std::complex<T>>& matrix) {
  for (std::size_t i = 0; i < parameters.size(); ++i)
    if (!std::isfinite(parameters[i]))
      LogAndThrow("", "Gate " + name + ": parameter " + std::to_string(i) + " is " + NumberText(parameters[i]) +
                          "; angles must be finite numbers");
  std::size_t dim = 1;
  while (dim * dim < matrix.size()) ++dim;
  for (std::size_t i = 0; i < matrix.size(); ++i)
    if (!IsFinite(matrix[i]))
      LogAndThrow("", "Gate " + name + ": matrix entry (" + std::to_string(i / dim) + ", " + std::to_string(i % dim) +
                          ") is " + ComplexText(matrix[i]) + "; matrix entries must be finite numbers");
}

// Amplitudes a state is made from; `what` names them ("Initial state").
template <class T>
void RequireFiniteAmplitudes(const std::string& what, const std::complex<T>* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!IsFinite(data[i]))
      LogAndThrow("", what + ": amplitude " + std::to_string(i) + " is " + ComplexText(data[i]) +
                          "; amplitudes must be finite numbers");
}

}  // namespace orbitra
