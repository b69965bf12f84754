#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "impl/gates/G1Matrix256d.h"
#include "impl/gates/G2Matrix256d.h"
#include "impl/gates/KernelKind.h"
#include "impl/gates/Kernels1Q.h"
#include "impl/gates/Kernels2Q.h"
#include "impl/gates/Sweep2Q.h"
#include "impl/state/AmplitudeBlock.h"
#include "impl/state/ParallelBases.h"
#include "support/ParallelFor.h"

namespace orbitra::kernels {

// Calls g(m) for the indices numbered [begin, end) among all indices whose
// bits at `ascending` (sorted low to high, distinct) are fixed: zeros are
// inserted there, then `base` (the fixed ones) is ORed in. 64-bit indices, so
// states of 2^31 amplitudes and more are covered; m ascends, in contiguous
// runs up to the lowest fixed bit.
template <class G>
void ForFixedBits(std::size_t begin, std::size_t end, std::size_t base, const std::vector<std::size_t>& ascending,
                  G&& g) {
  const std::size_t run = std::size_t{1} << ascending[0];
  for (std::size_t q = begin; q < end;) {
    const std::size_t m = InsertZeros(q, ascending.data(), ascending.size()) | base;
    const std::size_t len = std::min(run - (q & (run - 1)), end - q);
    for (std::size_t i = 0; i < len; ++i) g(m + i);
    q += len;
  }
}

// Splits the enumeration over the pool; f(begin, end) gets index numbers.
template <class F>
void ParallelFixedBits(std::size_t n, const std::vector<std::size_t>& ascending, F&& f) {
  ParallelFor(std::size_t{1} << (n - ascending.size()), kParallelGrainBlocks, f);
}

// The list's positions sorted low to high after checking them against n;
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
  std::sort(sorted.begin(), sorted.end());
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
  const std::size_t stride = std::size_t{1} << qubits.back(), base = ControlMask(qubits, 1);
  ParallelFixedBits(n, sorted, [&](std::size_t begin, std::size_t end) {
    const G1Coefficients<double> c = coefficients;
    ForFixedBits(begin, end, base, sorted, [&](std::size_t m) { Kernels1Q<Kind>::Update_nosimd(c, d, m, stride); });
  });
}

// Applies the kernel set to the last two entries (q0, q1) where every earlier
// entry is 1; q0 == q1 applies nothing.
template <Kernel2Q Kind>
void Control2Q(const G2Coefficients<double>& coefficients, AmplitudeBlock* d, std::size_t n,
               const std::vector<int>& qubits) {
  if (qubits.size() < 2) throw std::invalid_argument("Control: the qubit list needs both gate qubits");
  const std::vector<std::size_t> sorted = SortedPositions(qubits, n);
  if (sorted.empty()) return;
  const std::size_t s0 = std::size_t{1} << qubits[qubits.size() - 2];
  const std::size_t s1 = std::size_t{1} << qubits.back(), base = ControlMask(qubits, 2);
  ParallelFixedBits(n, sorted, [&](std::size_t begin, std::size_t end) {
    const LocalVecs<16> b(coefficients.b);
    ForFixedBits(begin, end, base, sorted, [&](std::size_t m) { Kernels2Q<Kind>::Update_nosimd(b.v, d, m, s1, s0); });
  });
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
