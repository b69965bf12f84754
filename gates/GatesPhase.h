/*
 * GateP holds a single angle, lambda_. It builds its matrix from PhaseBlock and derives its
 * inverse, power and controlled gates by negating, scaling or reusing that angle. Every other
 * class here differs only in the angle it passes to GateP's constructor, and SetParams can retune
 * any of them.
 */
#pragma once

#include <memory>
#include <vector>

#include "gates/Consts.h"
#include "gates/Gate1Q.h"
#include "gates/GatesControlled2Q.h"

namespace orbitra {

// P(lambda) = diag(1, e^{i lambda}). Its subclasses only fix the angle, and
// their derived gates are plain GateP / GateCP.
template <class T, Backend B>
class GateP : public Gate1Q<T, B> {
 public:
  explicit GateP(double lambda) : lambda_(lambda) {
    this->SetMatrix(utils::PhaseBlock<T>(lambda_));
    this->kernel_ = Kernel1Q::Phase;
  }
  ~GateP() override = default;

  void Control(ApplyParameters<T, B>& p, const std::vector<int>& qubits) override {
    this->ControlWithShortcut(p, qubits);
  }

  void Parallel(ApplyParameters<T, B>& p, const std::vector<std::size_t>& targets) override {
    // The engine receives both the matrix and lambda converted to T. p.target_ ends on the last
    // target and is unchanged for an empty list.
    Engine1Q<T, B>::ParallelP(this->matrix_, static_cast<T>(lambda_), *p.state_vector_, targets);
    if (!targets.empty()) p.target_ = targets.back();
  }

  // lambda is scaled as stored, not first reduced into (-pi, pi]: with lambda = 3pi/2 and t = 0.5,
  // the applied gate is P(3pi/4). GetPower scales the same way.
  void Power(ApplyParameters<T, B>& p, double t) override { GateP(t * lambda_).Apply(p); }

  // Fewer than one value throws, and extra values are ignored. An S or T retuned here keeps its
  // class but holds the new angle.
  void SetParams(std::vector<double> values) override {
    utils::RequireParams(values, 1);
    lambda_ = values[0];
    this->SetMatrix(utils::PhaseBlock<T>(lambda_));
    this->DropDerived();
  }

  Gate1Q<T, B>* GetInverse() override { return this->template CachedInverse<GateP>(-lambda_); }
  std::shared_ptr<Gate1Q<T, B>> GetPower(double t) override { return std::make_shared<GateP>(t * lambda_); }
  Gate2Q<T, B>* GetControl() override { return this->template CachedControl<GateCP<T, B>>(lambda_); }

  double Lambda() const { return lambda_; }

 protected:
  double lambda_;
};

template <class T, Backend B>
class GateS : public GateP<T, B> {
 public:
  GateS() : GateP<T, B>(consts::pi_2<double>) {}
  ~GateS() override = default;
};

template <class T, Backend B>
class GateT : public GateP<T, B> {
 public:
  GateT() : GateP<T, B>(consts::pi_4<double>) {}
  ~GateT() override = default;
};

template <class T, Backend B>
class GateSDG : public GateP<T, B> {
 public:
  GateSDG() : GateP<T, B>(-consts::pi_2<double>) {}
  ~GateSDG() override = default;
};

template <class T, Backend B>
class GateTDG : public GateP<T, B> {
 public:
  GateTDG() : GateP<T, B>(-consts::pi_4<double>) {}
  ~GateTDG() override = default;
};

template <class T, Backend B>
class GateU1 : public GateP<T, B> {
 public:
  explicit GateU1(double lambda) : GateP<T, B>(lambda) {}
  ~GateU1() override = default;
};

// Z^t = P(pi t).
template <class T, Backend B>
class GatePowerZ : public GateP<T, B> {
 public:
  // Z is P(pi), so t = 0.5 gives P(pi/2), the matrix of GateS.
  explicit GatePowerZ(double t) : GateP<T, B>(consts::pi<double> * t) {}
  ~GatePowerZ() override = default;
};

}  // namespace orbitra
