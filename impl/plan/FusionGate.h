#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "impl/plan/DiagonalWindowsKQ.h"
#include "impl/plan/RotationKQ.h"

namespace orbitra {

using Complex = std::complex<double>;

// One gate application as the fusion sees it: a matrix over its qubits (bit j
// of the local index is qubits[j], controls included), or opaque when it is
// too wide to carry as a matrix.
struct FusionGate {
  std::vector<std::size_t> qubits;
  std::vector<Complex> rows;  // 2^m x 2^m in row order (not diagonal)
  std::vector<Complex> diag;  // 2^m entries (diagonal)
  bool diagonal = false;
  bool opaque = false;
};

// What one flush applies, in order: a gate as it came, or a product.
struct FusedOp {
  enum class Kind { Single, Dense, Diagonal, Rotations, Windows };
  Kind kind = Kind::Single;
  std::size_t gate = 0;                  // Single: index into the gates
  std::vector<std::size_t> qubits;       // Dense, Diagonal: ascending
  std::vector<Complex> values;           // Dense: rows; Diagonal: the diagonal
  kernels::RotationKQ rotation{};        // Rotations
  kernels::DiagonalWindowsKQ windows{};  // Windows
};

// Widest products. Dense sweeps grow dearer with the width (the merge rule
// below weighs that); diagonal tables wider than five qubits ran slower
// (QFT on 20 qubits, fused and cache-blocked: 75 ms with five, 94 ms with
// six, 133 ms with ten; bench/fusion_bench.cpp).
struct FusionLimits {
  std::size_t dense = 5;
  std::size_t diagonal = 5;
  // Every product up to the limits costs what one gate does (a device
  // bound by its memory), so any gates that fit are fused.
  bool flat_cost = false;
  // Block-level qubits per rotation pass: 4 where the AVX-512 kernels hold a
  // group of sixteen blocks in registers, 3 on AVX2 (sixteen blocks spill).
  std::size_t rotation = 3;
};

namespace fusion {

inline bool IsDiagonal(const std::vector<Complex>& rows, std::size_t dim) {
  for (std::size_t r = 0; r < dim; ++r)
    for (std::size_t c = 0; c < dim; ++c)
      if (r != c && rows[r * dim + c] != Complex(0.0)) return false;
  return true;
}

// A gate that multiplies one basis state of its qubits (all bits 1) by a
// phase and leaves the rest alone: applied alone it touches only that share.
inline bool IsPhaseMask(const FusionGate& g) {
  if (!g.diagonal || g.opaque) return false;
  for (std::size_t i = 0; i + 1 < g.diag.size(); ++i)
    if (g.diag[i] != Complex(1.0)) return false;
  return true;
}

// A permutation with unit phases (X, CX, SWAP, Y, CCX): its own kernels only
// move amplitudes, cheaper than the arithmetic of a dense sweep.
inline bool IsMonomial(const FusionGate& g) {
  if (g.diagonal || g.opaque) return false;
  const std::size_t dim = std::size_t{1} << g.qubits.size();
  for (std::size_t r = 0; r < dim; ++r) {
    std::size_t nonzero = 0;
    for (std::size_t c = 0; c < dim; ++c) {
      const Complex e = g.rows[r * dim + c];
      if (e == Complex(0.0)) continue;
      if (std::abs(e.real()) + std::abs(e.imag()) != 1.0 || e.real() * e.imag() != 0.0) return false;
      ++nonzero;
    }
    if (nonzero != 1) return false;
  }
  return true;
}

}  // namespace fusion

}  // namespace orbitra
