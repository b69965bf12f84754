// A parameterised circuit written once over the symbols "theta" and "phi",
// bound to concrete angles and run on a three-qubit CPU state through the
// gate factory. Prints the resulting amplitudes.

#include <cstdio>
#include <memory>
#include <vector>

#include "from_proto/CircuitDescription.h"
#include "gates/ApplyParameters.h"
#include "gates/GateFactory.h"
#include "impl/state/StateVector.h"

using namespace orbitra;
using from_proto::ArgFunction;
using from_proto::ArgList;
using from_proto::ArgValue;
using from_proto::Gate;
using from_proto::Operation;
using from_proto::Symbol;

namespace {

struct Step {
  std::shared_ptr<Operation> op;
  std::size_t first, second;  // qubits; second is used by two-qubit gates only
};

std::shared_ptr<Operation> MakeGate(Gate::GateType type, ArgList params) {
  auto g = std::make_shared<Gate>();
  g->type = type;
  g->params = std::move(params);
  return Operation::Of(g);
}

}  // namespace

int main() {
  const auto theta = std::make_shared<Symbol>("theta");
  const auto phi = std::make_shared<Symbol>("phi");
  // theta / 2 as a function node; binary operands are stored right first.
  const auto half_theta = std::make_shared<ArgFunction>(
      ArgFunction::DIV, ArgList{std::make_shared<ArgValue>(2.0), std::make_shared<Symbol>("theta")});

  const std::vector<Step> circuit = {
      {MakeGate(Gate::H, {}), 0, 0},
      {MakeGate(Gate::RY, {theta}), 1, 0},
      {MakeGate(Gate::CX, {}), 0, 2},
      {MakeGate(Gate::CRX, {half_theta}), 1, 2},
      {MakeGate(Gate::U3, {theta, phi, std::make_shared<from_proto::Irrational>(0)}), 2, 0},
  };

  GateFactory<double, Backend::CPU> factory;
  for (auto t : {Gate::H, Gate::RY, Gate::CX, Gate::CRX, Gate::U3}) factory.RegisterGate(t);

  StateVector<double, Backend::CPU> state;
  state.Resize(3);

  // Symbols bind by name; a function takes the value at its parameter's
  // position, so theta goes first.
  const from_proto::SymbolList symbols = {theta, phi};
  const ArgList values = {std::make_shared<ArgValue>(0.8), std::make_shared<ArgValue>(0.3)};
  for (const Step& s : circuit) {
    const auto bound = s.op->Substitute(symbols, values);
    ApplyParameters<double, Backend::CPU> p(state, s.first, s.second);
    factory.CreateGate(bound->gate->type, bound->gate->params)->Apply(p);
  }

  for (std::size_t i = 0; i < state.dim_; ++i) {
    const AmplitudeBlock& b = state.data_[i >> 2];
    std::printf("|%zu%zu%zu>  % .6f %+.6fi\n", (i >> 2) & 1, (i >> 1) & 1, i & 1, b.re[i & 3], b.im[i & 3]);
  }
  return 0;
}
