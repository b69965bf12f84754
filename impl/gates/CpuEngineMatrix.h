/*
 * Keeps a double-precision gate matrix for the CPU engine in two forms. One is a pair of
 * column-order real and imaginary arrays, with entry (r, c) at r + d c, which Entry reads. The
 * other is an owned Laid object that the vector kernels read through Laid256. Set refills the
 * arrays and then rebuilds Laid from them, and the object can be moved but not copied.
 */
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "impl/gates/BaseMatrix.h"
#include "impl/gates/EngineTemplates.h"
#include "impl/gates/G1Matrix256d.h"
#include "impl/gates/G2Matrix256d.h"
#include "support/Backend.h"

namespace orbitra {

// A gate's matrix on the CPU: column-order re/im arrays plus the holder laid
// out for the kernels, rebuilt on every Set.
template <class T, std::size_t N, class Laid>
class CpuEngineMatrixBase {
  // Float has its own full specialisations onto CpuEngineMatrix32, so only double reaches this
  // template.
  static_assert(std::is_same_v<T, double>, "the CPU kernels work on doubles");

 public:
  static constexpr std::size_t kDim = std::size_t{1} << N;
  static constexpr std::size_t kEntries = kDim * kDim;

  // Lays out the zero-filled arrays at once, so Laid256 is usable before the first Set.
  CpuEngineMatrixBase() : matrix_holder_(std::make_unique<Laid>()) {
    matrix256_ = static_cast<Laid*>(matrix_holder_.get());
    matrix256_->set(re_, im_);
  }
  // A moved-from matrix keeps no holder and a null view, so Set and Laid256 must not be called on
  // it until something is assigned to it.
  CpuEngineMatrixBase(CpuEngineMatrixBase&& other) noexcept
      : re_(other.re_), im_(other.im_), matrix_holder_(std::move(other.matrix_holder_)), matrix256_(other.matrix256_) {
    other.matrix256_ = nullptr;
  }
  CpuEngineMatrixBase& operator=(CpuEngineMatrixBase&& other) noexcept {
    re_ = other.re_;
    im_ = other.im_;
    matrix_holder_ = std::move(other.matrix_holder_);
    matrix256_ = std::exchange(other.matrix256_, nullptr);
    return *this;
  }
  CpuEngineMatrixBase(const CpuEngineMatrixBase&) = delete;
  CpuEngineMatrixBase& operator=(const CpuEngineMatrixBase&) = delete;

  // rows: entry (r, c) at r * d + c.
  void Set(const std::array<std::complex<T>, kEntries>& rows) {
    for (std::size_t r = 0; r < kDim; ++r)
      for (std::size_t c = 0; c < kDim; ++c) {
        // Transposes into column order. For N = 1, rows {a, b, c, d} become re_ = {a, c, b, d}.
        re_[r + kDim * c] = rows[r * kDim + c].real();
        im_[r + kDim * c] = rows[r * kDim + c].imag();
      }
    // Runs only after both arrays are complete, because the layout reads them whole.
    matrix_holder_->set(re_, im_);
  }

  std::complex<T> Entry(std::size_t r, std::size_t c) const {
    if (r >= kDim || c >= kDim) throw std::out_of_range("EngineMatrix::Entry: row or column out of range");
    return {re_[r + kDim * c], im_[r + kDim * c]};
  }

  const Laid& Laid256() const { return *matrix256_; }

  std::array<T, kEntries> re_{};
  std::array<T, kEntries> im_{};
  std::unique_ptr<BaseMatrix<T, kEntries>> matrix_holder_;
  Laid* matrix256_ = nullptr;
};

template <class T>
class EngineMatrix<T, 1, Backend::CPU> : public CpuEngineMatrixBase<T, 1, G1Matrix256d<T>> {};

template <class T>
class EngineMatrix<T, 2, Backend::CPU> : public CpuEngineMatrixBase<T, 2, G2Matrix256d<T>> {};

}  // namespace orbitra
