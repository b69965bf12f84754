#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gates/KernelKind.h"
#include "impl/gates/G1Matrix256d.h"
#include "impl/gates/G2Matrix256d.h"
#include "impl/gates/Kernels1Q.h"
#include "impl/gates/Kernels2Q.h"
#include "impl/gates/Sweep2Q.h"
#include "impl/state/AmplitudeBlock.h"

namespace orbitra::kernels {

// One level of the controlled enumeration, in 64-bit indices so that states
// of 2^31 amplitudes and more are covered. The bits between sorted[level] and
// upper (exclusive) are free; the bit at sorted[level] is already fixed in
// base. The innermost level hands every index below its position to f, in
// ascending order overall.
template <class F>
void Loop_ctrl(std::size_t upper, std::size_t base, const std::vector<std::size_t>& sorted, std::size_t level, F& f) {
  const std::size_t p = sorted[level];
  const std::size_t runs = std::size_t{1} << (upper - p - 1);
  const bool innermost = level + 1 == sorted.size();
  const std::size_t run = std::size_t{1} << p;
  for (std::size_t h = 0; h < runs; ++h) {
    const std::size_t b = base + (h << (p + 1));
    if (!innermost) {
      Loop_ctrl(p, b, sorted, level + 1, f);
    } else {
      for (std::size_t o = 0; o < run; ++o) f(b + o);
    }
  }
}

// The list's positions sorted high to low after checking them against n;
// empty when a position repeats (nothing is then applied).
inline std::vector<std::size_t> SortedPositions(const std::vector<int>& qubits, std::size_t n) {
  std::vector<std::size_t> sorted;
  sorted.reserve(qubits.size());
  for (int q : qubits) {
    if (q < 0 || static_cast<std::size_t>(q) >= n)
      throw std::out_of_range("Control: qubit position " + std::to_string(q) + " is outside the state of " +
                              std::to_string(n) + " qubits");
    sorted.push_back(static_cast<std::size_t>(q));
  }
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) sorted.clear();
  return sorted;
}

inline std::size_t ControlMask(const std::vector<int>& qubits, std::size_t own) {
  std::size_t mask = 0;
  for (std::size_t i = 0; i + own < qubits.size(); ++i) mask |= std::size_t{1} << qubits[i];
  return mask;
}

// Applies the kernel set to the last entry of qubits where every earlier
// entry (a control) is 1.
template <Kernel1Q Kind>
void Control1Q(const G1Coefficients<double>& coefficients, AmplitudeBlock* d, std::size_t n,
               const std::vector<int>& qubits) {
  if (qubits.empty()) throw std::invalid_argument("Control: the qubit list needs the target");
  const std::vector<std::size_t> sorted = SortedPositions(qubits, n);
  if (sorted.empty()) return;
  const G1Coefficients<double> c = coefficients;
  const std::size_t stride = std::size_t{1} << qubits.back();
  auto update = [&](std::size_t m) { Kernels1Q<Kind>::Update_nosimd(c, d, m, stride); };
  Loop_ctrl(n, ControlMask(qubits, 1), sorted, 0, update);
}

// Applies the kernel set to the last two entries (q0, q1) where every earlier
// entry is 1; q0 == q1 applies nothing.
template <Kernel2Q Kind>
void Control2Q(const G2Coefficients<double>& coefficients, AmplitudeBlock* d, std::size_t n,
               const std::vector<int>& qubits) {
  if (qubits.size() < 2) throw std::invalid_argument("Control: the qubit list needs both gate qubits");
  const std::vector<std::size_t> sorted = SortedPositions(qubits, n);
  if (sorted.empty()) return;
  const LocalVecs<16> b(coefficients.b);
  const std::size_t s0 = std::size_t{1} << qubits[qubits.size() - 2];
  const std::size_t s1 = std::size_t{1} << qubits.back();
  auto update = [&](std::size_t m) { Kernels2Q<Kind>::Update_nosimd(b.v, d, m, s1, s0); };
  Loop_ctrl(n, ControlMask(qubits, 2), sorted, 0, update);
}

inline void Control1Q(Kernel1Q kind, const G1Coefficients<double>& c, AmplitudeBlock* d, std::size_t n,
                      const std::vector<int>& qubits) {
  switch (kind) {
    case Kernel1Q::Generic:
      return Control1Q<Kernel1Q::Generic>(c, d, n, qubits);
    case Kernel1Q::X:
      return Control1Q<Kernel1Q::X>(c, d, n, qubits);
    case Kernel1Q::Y:
      return Control1Q<Kernel1Q::Y>(c, d, n, qubits);
    case Kernel1Q::Z:
      return Control1Q<Kernel1Q::Z>(c, d, n, qubits);
    case Kernel1Q::H:
      return Control1Q<Kernel1Q::H>(c, d, n, qubits);
    case Kernel1Q::Phase:
      return Control1Q<Kernel1Q::Phase>(c, d, n, qubits);
    case Kernel1Q::RX:
      return Control1Q<Kernel1Q::RX>(c, d, n, qubits);
    case Kernel1Q::RY:
      return Control1Q<Kernel1Q::RY>(c, d, n, qubits);
    case Kernel1Q::RZ:
      return Control1Q<Kernel1Q::RZ>(c, d, n, qubits);
  }
}

inline void Control2Q(Kernel2Q kind, const G2Coefficients<double>& c, AmplitudeBlock* d, std::size_t n,
                      const std::vector<int>& qubits) {
  switch (kind) {
    case Kernel2Q::Generic:
      return Control2Q<Kernel2Q::Generic>(c, d, n, qubits);
    case Kernel2Q::CX:
      return Control2Q<Kernel2Q::CX>(c, d, n, qubits);
    case Kernel2Q::CZ:
      return Control2Q<Kernel2Q::CZ>(c, d, n, qubits);
    case Kernel2Q::CRX:
      return Control2Q<Kernel2Q::CRX>(c, d, n, qubits);
  }
}

}  // namespace orbitra::kernels
