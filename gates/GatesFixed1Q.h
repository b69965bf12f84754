/*
 * Defines the fixed single-qubit gates, each setting its row-order 2x2 matrix at construction. X,
 * Y and Z route controls through ControlWithShortcut, handle several targets in one engine pass,
 * apply powers through the matching GatePower class, and return a cached controlled gate. H does
 * the same except for the single-pass Parallel. Every gate here is its own inverse, so GetInverse
 * returns this.
 */
#pragma once

#include <complex>
#include <memory>
#include <vector>

#include "gates/Consts.h"
#include "gates/Gate1Q.h"
#include "gates/GatesControlled2Q.h"
#include "gates/GatesPhase.h"
#include "gates/GatesPower1Q.h"

namespace orbitra {

template <class T, Backend B>
class GateID : public Gate1Q<T, B> {
 public:
  GateID() { this->SetMatrix({std::complex<T>(1), std::complex<T>(0), std::complex<T>(0), std::complex<T>(1)}); }
  ~GateID() override = default;

  // Control, Parallel and Power do nothing, since the identity leaves the state unchanged for any
  // controls, targets or exponent.
  void Control(ApplyParameters<T, B>&, const std::vector<int>&) override {}
  void Parallel(ApplyParameters<T, B>&, const std::vector<std::size_t>&) override {}
  void Power(ApplyParameters<T, B>&, double) override {}
  Gate1Q<T, B>* GetInverse() override { return this; }
};

template <class T, Backend B>
class GateX : public Gate1Q<T, B> {
 public:
  GateX() {
    this->SetMatrix({std::complex<T>(0), std::complex<T>(1), std::complex<T>(1), std::complex<T>(0)});
    this->kernel_ = Kernel1Q::X;
  }
  ~GateX() override = default;

  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    this->ControlWithShortcut(p, qubits);
  }

  // One pass over the state for all targets.
  void Parallel(ApplyParameters<T, B>& p, const std::vector<std::size_t>& targets) override {
    Engine1Q<T, B>::ParallelX(*p.state_vector_, targets);
    // All targets go to ParallelX as one list. p.target_ then names the last target, and an empty
    // list leaves it as it was.
    if (!targets.empty()) p.target_ = targets.back();
  }

  // A temporary GatePowerX is built and applied on each call. GetPower returns a new shared one
  // each time, while GetControl goes through CachedControl.
  void Power(ApplyParameters<T, B>& p, double t) override { GatePowerX<T, B>(t).Apply(p); }

  Gate1Q<T, B>* GetInverse() override { return this; }
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override { return std::make_shared<GatePowerX<T, B>>(t); }
  Gate2Q<T, B>* GetControl() override { return this->template CachedControl<GateCX<T, B>>(); }
};

template <class T, Backend B>
class GateY : public Gate1Q<T, B> {
 public:
  GateY() {
    // In row order this is Y = [[0, -i], [i, 0]].
    this->SetMatrix({std::complex<T>(0), std::complex<T>(0, -1), std::complex<T>(0, 1), std::complex<T>(0)});
    this->kernel_ = Kernel1Q::Y;
  }
  ~GateY() override = default;

  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    this->ControlWithShortcut(p, qubits);
  }

  // One pass over the state for all targets.
  void Parallel(ApplyParameters<T, B>& p, const std::vector<std::size_t>& targets) override {
    Engine1Q<T, B>::ParallelY(*p.state_vector_, targets);
    if (!targets.empty()) p.target_ = targets.back();
  }

  void Power(ApplyParameters<T, B>& p, double t) override { GatePowerY<T, B>(t).Apply(p); }

  Gate1Q<T, B>* GetInverse() override { return this; }
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override { return std::make_shared<GatePowerY<T, B>>(t); }
  Gate2Q<T, B>* GetControl() override { return this->template CachedControl<GateCY<T, B>>(); }
};

template <class T, Backend B>
class GateZ : public Gate1Q<T, B> {
 public:
  GateZ() {
    this->SetMatrix({std::complex<T>(1), std::complex<T>(0), std::complex<T>(0), std::complex<T>(-1)});
    this->kernel_ = Kernel1Q::Z;
  }
  ~GateZ() override = default;

  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    this->ControlWithShortcut(p, qubits);
  }

  // One pass over the state for all targets.
  void Parallel(ApplyParameters<T, B>& p, const std::vector<std::size_t>& targets) override {
    Engine1Q<T, B>::ParallelZ(*p.state_vector_, targets);
    if (!targets.empty()) p.target_ = targets.back();
  }

  void Power(ApplyParameters<T, B>& p, double t) override { GatePowerZ<T, B>(t).Apply(p); }

  Gate1Q<T, B>* GetInverse() override { return this; }
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override { return std::make_shared<GatePowerZ<T, B>>(t); }
  Gate2Q<T, B>* GetControl() override { return this->template CachedControl<GateCZ<T, B>>(); }
};

template <class T, Backend B>
class GateH : public Gate1Q<T, B> {
 public:
  GateH() {
    constexpr T h = consts::rsqrt2<T>;
    // h is rsqrt2, giving [[h, h], [h, -h]].
    this->SetMatrix({std::complex<T>(h), std::complex<T>(h), std::complex<T>(h), std::complex<T>(-h)});
    this->kernel_ = Kernel1Q::H;
  }
  ~GateH() override = default;

  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    this->ControlWithShortcut(p, qubits);
  }

  // Unlike X, Y and Z, H has no Parallel override, so several targets go through the inherited
  // Parallel.
  void Power(ApplyParameters<T, B>& p, double t) override { GatePowerH<T, B>(t).Apply(p); }

  Gate1Q<T, B>* GetInverse() override { return this; }
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override { return std::make_shared<GatePowerH<T, B>>(t); }
  Gate2Q<T, B>* GetControl() override { return this->template CachedControl<GateCH<T, B>>(); }
};

// (X + Y) / sqrt(2).
template <class T, Backend B>
class GateHXY : public Gate1Q<T, B> {
 public:
  GateHXY() {
    constexpr T h = consts::rsqrt2<T>;
    // The matrix is off-diagonal only, [[0, h - i h], [h + i h, 0]]; its square is the identity,
    // which is why GetInverse returns this.
    this->SetMatrix({std::complex<T>(0), std::complex<T>(h, -h), std::complex<T>(h, h), std::complex<T>(0)});
  }
  ~GateHXY() override = default;
  Gate1Q<T, B>* GetInverse() override { return this; }
};

// (Y + Z) / sqrt(2).
template <class T, Backend B>
class GateHYZ : public Gate1Q<T, B> {
 public:
  GateHYZ() {
    constexpr T h = consts::rsqrt2<T>;
    this->SetMatrix({std::complex<T>(h), std::complex<T>(0, -h), std::complex<T>(0, h), std::complex<T>(-h)});
  }
  ~GateHYZ() override = default;
  Gate1Q<T, B>* GetInverse() override { return this; }
};

}  // namespace orbitra
