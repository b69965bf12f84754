#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "gates/BaseOperationStrategy.h"
#include "gates/Gate2Q.h"
#include "impl/gates/KernelKind.h"

namespace orbitra {

// A single-qubit gate over any 2x2 matrix, applied to target_.
template <class T, Backend B>
class Gate1Q : public BaseOperationStrategy<T, 1, B> {
  using Base = BaseOperationStrategy<T, 1, B>;

 public:
  using typename Base::Rows;

  // Entries in row order: m00, m01, m10, m11.
  explicit Gate1Q(std::span<const std::complex<T>, 4> rows) { this->SetMatrix({rows[0], rows[1], rows[2], rows[3]}); }
  ~Gate1Q() override = default;

  void Apply(ApplyParameters<T, B>& p) override {
    Engine1Q<T, B>::Apply(this->matrix_, kernel_, *p.state_vector_, p.target_);
  }

  // qubits: controls..., target.
  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    Engine1Q<T, B>::Control(this->matrix_, kernel_, *p.state_vector_, qubits);
  }

  void Parallel(ApplyParameters<T, B>& p, const std::vector<std::size_t>& targets) override {
    for (std::size_t t : targets) {
      p.target_ = t;
      Apply(p);
    }
  }

  void Inverse(ApplyParameters<T, B>& p) override { GetInverse()->Apply(p); }

  // The conjugate transpose, built once. Self-inverse classes return this;
  // classes with a closed form build their own.
  virtual Gate1Q* GetInverse() {
    if (!inverse_) {
      const Rows adj = this->Adjoint();
      inverse_ = std::make_unique<Gate1Q>(std::span<const std::complex<T>, 4>(adj));
    }
    return inverse_.get();
  }

  // Without a power of its own a gate hands out itself, not owned by the caller.
  virtual std::shared_ptr<Gate1Q> GetPower(double) { return std::shared_ptr<Gate1Q>(std::shared_ptr<Gate1Q>(), this); }

  // The singly-controlled two-qubit form, or null.
  virtual Gate2Q<T, B>* GetControl() { return nullptr; }

  Kernel1Q kernel_ = Kernel1Q::Generic;

 protected:
  Gate1Q() = default;

  template <class G, class... A>
  Gate1Q* CachedInverse(A... args) {
    if (!inverse_) inverse_ = std::make_unique<G>(args...);
    return inverse_.get();
  }

  template <class G, class... A>
  Gate2Q<T, B>* CachedControl(A... args) {
    if (!controlled_) controlled_ = std::make_unique<G>(args...);
    return controlled_.get();
  }

  // One control (or none) runs on the controlled two-qubit gate with
  // (target_, control_) = (control, target); other counts enumerate.
  void ControlWithShortcut(ApplyParameters<T, B>& p, const std::vector<int>& qubits) {
    if (qubits.empty() || qubits.size() == 2)
      GetControl()->Apply(p);
    else
      Gate1Q::Control(p, qubits);
  }

  // After new parameters the cached gates no longer match.
  void DropDerived() {
    inverse_.reset();
    controlled_.reset();
  }

  std::unique_ptr<Gate1Q> inverse_;
  std::unique_ptr<Gate2Q<T, B>> controlled_;
};

}  // namespace orbitra
