/*
 * RX, RY and RZ keep their angle in theta_, build their 2x2 matrix from it with the utils blocks
 * and name a matching Kernel1Q. Powers, inverses and controlled forms are all derived by scaling,
 * negating or passing on that angle. A change of angle has to go through SetParams so that the
 * matrix and derived gates follow it. GateRNZ carries the RZ matrix alone and leaves the kernel
 * and the derived-gate methods to Gate1Q.
 */
#pragma once

#include <memory>
#include <vector>

#include "gates/Gate1Q.h"
#include "gates/GatesControlled2Q.h"

namespace orbitra {

template <class T, Backend B>
class GateRX : public Gate1Q<T, B> {
 public:
  explicit GateRX(double theta) : theta_(theta) {
    this->SetMatrix(utils::RXBlock<T>(theta_));
    // The kind travels with the matrix to the engine, which on the CPU picks the RX kernel set
    // instead of the generic product; the GPU engine ignores it.
    this->kernel_ = Kernel1Q::RX;
  }
  ~GateRX() override = default;

  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    this->ControlWithShortcut(p, qubits);
  }

  // A rotation's t-th power is the rotation by t * theta_, so a temporary gate with that angle is
  // applied directly; e.g. t = 0.5 with theta_ = pi applies RX(pi/2).
  void Power(ApplyParameters<T, B>& p, double t) override { GateRX(t * theta_).Apply(p); }

  // Exactly one value is accepted; DropDerived follows the rebuild because cached inverse and
  // control gates were built from the previous theta_.
  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 1);
    theta_ = values[0];
    this->SetMatrix(utils::RXBlock<T>(theta_));
    this->DropDerived();
  }

  // The inverse is the rotation by -theta_ and comes back as a raw pointer from CachedInverse,
  // whereas GetPower makes a new shared gate on each call.
  Gate1Q<T, B>* GetInverse() override { return this->template CachedInverse<GateRX>(-theta_); }
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override { return std::make_shared<GateRX>(t * theta_); }
  // The controlled form is the two-qubit GateCRX built from the same angle.
  Gate2Q<T, B>* GetControl() override { return this->template CachedControl<GateCRX<T, B>>(theta_); }

 private:
  // Angle the matrix was last built from; Power, GetInverse, GetPower and GetControl all derive
  // their gates from it.
  double theta_;
};

template <class T, Backend B>
class GateRY : public Gate1Q<T, B> {
 public:
  explicit GateRY(double theta) : theta_(theta) {
    this->SetMatrix(utils::RYBlock<T>(theta_));
    this->kernel_ = Kernel1Q::RY;
  }
  ~GateRY() override = default;

  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    this->ControlWithShortcut(p, qubits);
  }

  void Power(ApplyParameters<T, B>& p, double t) override { GateRY(t * theta_).Apply(p); }

  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 1);
    theta_ = values[0];
    this->SetMatrix(utils::RYBlock<T>(theta_));
    this->DropDerived();
  }

  Gate1Q<T, B>* GetInverse() override { return this->template CachedInverse<GateRY>(-theta_); }
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override { return std::make_shared<GateRY>(t * theta_); }
  Gate2Q<T, B>* GetControl() override { return this->template CachedControl<GateCRY<T, B>>(theta_); }

 private:
  double theta_;
};

template <class T, Backend B>
class GateRZ : public Gate1Q<T, B> {
 public:
  explicit GateRZ(double theta) : theta_(theta) {
    this->SetMatrix(utils::RZBlock<T>(theta_));
    this->kernel_ = Kernel1Q::RZ;
  }
  ~GateRZ() override = default;

  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    this->ControlWithShortcut(p, qubits);
  }

  void Power(ApplyParameters<T, B>& p, double t) override { GateRZ(t * theta_).Apply(p); }

  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 1);
    theta_ = values[0];
    this->SetMatrix(utils::RZBlock<T>(theta_));
    this->DropDerived();
  }

  Gate1Q<T, B>* GetInverse() override { return this->template CachedInverse<GateRZ>(-theta_); }
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override { return std::make_shared<GateRZ>(t * theta_); }
  Gate2Q<T, B>* GetControl() override { return this->template CachedControl<GateCRZ<T, B>>(theta_); }

 private:
  double theta_;
};

// RZ's matrix without its derived gates or kernel.
template <class T, Backend B>
class GateRNZ : public Gate1Q<T, B> {
 public:
  // Same matrix as GateRZ, but kernel_ stays as Gate1Q sets it, and Control, Power and the
  // derived-gate getters are not overridden.
  explicit GateRNZ(double theta) : theta_(theta) { this->SetMatrix(utils::RZBlock<T>(theta_)); }
  ~GateRNZ() override = default;

  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 1);
    theta_ = values[0];
    this->SetMatrix(utils::RZBlock<T>(theta_));
    this->DropDerived();
  }

 private:
  double theta_;
};

}  // namespace orbitra
