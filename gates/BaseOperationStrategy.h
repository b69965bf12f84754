#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "gates/BaseOperationAbstract.h"
#include "gates/Engine.h"
#include "gates/SinCos.h"
#include "support/Backend.h"

namespace orbitra {

// Holds an N-qubit gate's matrix in the layout its engine reads.
template <class T, std::size_t N, Backend B>
class BaseOperationStrategy : public BaseOperationAbstract<T, B> {
  static_assert(N > 0, "Number of qubits has to be more than 0.");
  static_assert(N <= 2, "Number of qubits has not to be more than 2.");

 public:
  static constexpr std::size_t kDim = std::size_t{1} << N;
  using Complex = std::complex<T>;
  using Rows = std::array<Complex, kDim * kDim>;

  // Entry (r, c) of the matrix in the row/column convention of the gate.
  Complex Entry(std::size_t r, std::size_t c) const { return matrix_.Entry(r, c); }

  // GPU build: this gate's matrix on `targets` under `controls`, one
  // cuStateVec call (found by argument-dependent lookup in that build only).
  void ApplyGpu(StateVector<T, B>& state, std::vector<int> targets, std::vector<int> controls) {
    static_assert(B == Backend::GPU, "ApplyGpu belongs to the GPU build");
    GpuApplyMatrix(matrix_, state, std::move(targets), std::move(controls));
  }

  Rows Matrix() const {
    Rows m;
    for (std::size_t r = 0; r < kDim; ++r)
      for (std::size_t c = 0; c < kDim; ++c) m[r * kDim + c] = matrix_.Entry(r, c);
    return m;
  }

 protected:
  BaseOperationStrategy() = default;

  void SetMatrix(const Rows& rows) { matrix_.Set(rows); }

  // The conjugate transpose, row order.
  Rows Adjoint() const {
    Rows m;
    for (std::size_t r = 0; r < kDim; ++r)
      for (std::size_t c = 0; c < kDim; ++c) m[r * kDim + c] = std::conj(matrix_.Entry(c, r));
    return m;
  }

  static void SinCos(T x, T* s, T* c) { orbitra::SinCos(x, s, c); }

  std::size_t dim_ = kDim;
  EngineMatrix<T, N, B> matrix_;
};

}  // namespace orbitra
