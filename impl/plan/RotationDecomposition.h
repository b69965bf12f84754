#pragma once

#include <cmath>
#include <complex>
#include <optional>
#include <vector>

namespace orbitra {

// A one-qubit gate as diag(a0, a1) . S . diag(b0, b1), where S is a real
// scaled rotation: [[1, -t], [t, 1]] (form A) or [[t, -1], [1, t]] (form B),
// 0 <= t <= 1. The scale of the rotation rides in a0 and a1, so the real part
// costs one fused multiply-add per output and never divides by a small
// cosine.
struct ScaledRotation {
  std::complex<double> a[2];  // applied last
  std::complex<double> b[2];  // applied first
  double t = 0.0;
  bool form_b = false;

  // Entries of S in row order.
  std::vector<std::complex<double>> Real() const {
    if (form_b) return {t, -1.0, 1.0, t};
    return {1.0, -t, t, 1.0};
  }
};

// u in row order. Empty when u is not unitary enough to be rebuilt from the
// factors to within tolerance per entry (custom matrices may not be).
inline std::optional<ScaledRotation> DecomposeRotation(const std::vector<std::complex<double>>& u,
                                                       double tolerance = 1e-13) {
  // u = diag(e^{i p0}, e^{i p1}) [[c, -s], [s, c]] diag(1, e^{i q}) with
  // c = |u00|, s = |u10|; a phase of a zero entry is free and taken as 0.
  const double c = std::abs(u[0]), s = std::abs(u[2]);
  const double p0 = c > 0.0 ? std::arg(u[0]) : 0.0, p1 = s > 0.0 ? std::arg(u[2]) : 0.0;
  const double q = c >= s ? std::arg(u[3]) - p1 : std::arg(-u[1]) - p0;
  ScaledRotation r;
  r.form_b = c < s;
  const double scale = r.form_b ? s : c;
  r.t = r.form_b ? c / s : s / c;
  r.a[0] = std::polar(scale, p0);
  r.a[1] = std::polar(scale, p1);
  r.b[0] = 1.0;
  r.b[1] = std::polar(1.0, q);
  const std::vector<std::complex<double>> m = r.Real();
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      if (!(std::abs(r.a[i] * m[2 * i + j] * r.b[j] - u[2 * i + j]) <= tolerance)) return std::nullopt;
  return r;
}

}  // namespace orbitra
