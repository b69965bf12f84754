#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "gates/BaseOperationStrategy.h"
#include "impl/gates/KernelKind.h"

namespace orbitra {

// A two-qubit gate over any 4x4 matrix, applied to the ordered pair
// (target_, control_) with index 2*a + b, a the bit of the first qubit.
template <class T, Backend B>
class Gate2Q : public BaseOperationStrategy<T, 2, B> {
  using Base = BaseOperationStrategy<T, 2, B>;

 public:
  using typename Base::Rows;

  // Entries in row order.
  explicit Gate2Q(std::span<const std::complex<T>, 16> rows) {
    Rows m;
    for (std::size_t k = 0; k < 16; ++k) m[k] = rows[k];
    this->SetMatrix(m);
  }
  ~Gate2Q() override = default;

  void Apply(ApplyParameters<T, B>& p) override {
    Engine2Q<T, B>::Apply(this->matrix_, kernel_, *p.state_vector_, p.target_, p.control_);
  }

  // qubits: controls..., first, second.
  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    Engine2Q<T, B>::Control(this->matrix_, kernel_, *p.state_vector_, qubits);
  }

  // Consecutive pairs; an unpaired last entry is ignored.
  void Parallel(ApplyParameters<T, B>& p, const std::vector<std::size_t>& targets) override {
    for (std::size_t i = 0; i + 1 < targets.size(); i += 2) {
      p.target_ = targets[i];
      p.control_ = targets[i + 1];
      Apply(p);
    }
  }

  void Inverse(ApplyParameters<T, B>& p) override { GetInverse()->Apply(p); }

  // The conjugate transpose, built once; self-inverse classes return this.
  virtual Gate2Q* GetInverse() {
    if (!inverse_) {
      const Rows adj = this->Adjoint();
      inverse_ = std::make_unique<Gate2Q>(std::span<const std::complex<T>, 16>(adj));
    }
    return inverse_.get();
  }

  Kernel2Q kernel_ = Kernel2Q::Generic;

 protected:
  Gate2Q() = default;

  // After new parameters the cached inverse no longer matches.
  void DropDerived() { inverse_.reset(); }

  std::unique_ptr<Gate2Q> inverse_;
};

}  // namespace orbitra
