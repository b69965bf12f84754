#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "from_proto/Arg.h"
#include "from_proto/Gate.h"
#include "support/Exceptions.h"

namespace orbitra::from_proto {

// The instruction tree of the circuit description. Every record's Substitute
// returns a new tree with symbols bound to values (see Gate::Substitute for
// the rules); sources are never modified.
//
// Operation kinds and their payloads:
//   1 Gate, 2 Control, 3 Parallel, 4 Inverse, 5 Power, 11 GateCall.
// Other kinds (up to 30) are reserved for instructions that take no
// parameters and are not substituted; Substitute refuses them.
//
// Depth: Control, Parallel, Inverse and Power each wrap one operation, so a
// tree is a chain of wrappers over one Gate or GateCall. Substitute walks the
// chain in a loop and destruction releases it in a loop, so a chain of any
// length is safe; only the parameter expressions bound at the leaf are
// limited in depth (ArgFunction::kMaxDepth).
struct Operation {
  enum Kind : int {
    kGate = 1,
    kControl = 2,
    kParallel = 3,
    kInverse = 4,
    kPower = 5,
    kGateCall = 11,
  };

  int kind = 0;
  // The slot for kind k holds the payload; the others stay empty.
  std::shared_ptr<Gate> gate;
  std::shared_ptr<Control> control;
  std::shared_ptr<Parallel> parallel;
  std::shared_ptr<Inverse> inverse;
  std::shared_ptr<Power> power;
  std::shared_ptr<GateCall> gate_call;

  static std::shared_ptr<Operation> Of(std::shared_ptr<Gate> g) {
    auto op = std::make_shared<Operation>();
    op->kind = kGate;
    op->gate = std::move(g);
    return op;
  }
  static std::shared_ptr<Operation> Of(std::shared_ptr<Control> c) {
    auto op = std::make_shared<Operation>();
    op->kind = kControl;
    op->control = std::move(c);
    return op;
  }
  static std::shared_ptr<Operation> Of(std::shared_ptr<Parallel> p) {
    auto op = std::make_shared<Operation>();
    op->kind = kParallel;
    op->parallel = std::move(p);
    return op;
  }
  static std::shared_ptr<Operation> Of(std::shared_ptr<Inverse> i) {
    auto op = std::make_shared<Operation>();
    op->kind = kInverse;
    op->inverse = std::move(i);
    return op;
  }
  static std::shared_ptr<Operation> Of(std::shared_ptr<Power> p) {
    auto op = std::make_shared<Operation>();
    op->kind = kPower;
    op->power = std::move(p);
    return op;
  }
  static std::shared_ptr<Operation> Of(std::shared_ptr<GateCall> c) {
    auto op = std::make_shared<Operation>();
    op->kind = kGateCall;
    op->gate_call = std::move(c);
    return op;
  }

  Operation() = default;
  Operation(const Operation&) = default;
  Operation(Operation&&) = default;
  Operation& operator=(const Operation&) = default;
  Operation& operator=(Operation&&) = default;
  ~Operation();

  std::shared_ptr<Operation> Substitute(SymbolList symbols, ArgList values) const;
};

namespace detail {

inline std::shared_ptr<Operation> SubstituteInner(const std::shared_ptr<Operation>& op, SymbolList symbols,
                                                  ArgList values) {
  if (!op) throw exceptions::Simulator("Substitute", "Missing inner operation");
  return op->Substitute(std::move(symbols), std::move(values));
}

}  // namespace detail

// Applies operation under control qubits.
struct Control {
  std::shared_ptr<Operation> operation;
  // Control qubits that precede the operation's own qubits.
  std::uint64_t count = 1;
  // True when the controls fire on |0> instead of |1>.
  bool on_zero = false;

  std::shared_ptr<Control> Substitute(SymbolList symbols, ArgList values) const {
    return Rebuilt(detail::SubstituteInner(operation, std::move(symbols), std::move(values)));
  }
  // A copy around another operation.
  std::shared_ptr<Control> Rebuilt(std::shared_ptr<Operation> inner) const {
    auto out = std::make_shared<Control>();
    out->operation = std::move(inner);
    out->count = count;
    out->on_zero = on_zero;
    return out;
  }
};

// Applies operation to several disjoint qubit groups side by side.
struct Parallel {
  std::shared_ptr<Operation> operation;
  // Number of groups.
  std::uint64_t copies = 1;

  std::shared_ptr<Parallel> Substitute(SymbolList symbols, ArgList values) const {
    return Rebuilt(detail::SubstituteInner(operation, std::move(symbols), std::move(values)));
  }
  std::shared_ptr<Parallel> Rebuilt(std::shared_ptr<Operation> inner) const {
    auto out = std::make_shared<Parallel>();
    out->operation = std::move(inner);
    out->copies = copies;
    return out;
  }
};

// The adjoint of operation.
struct Inverse {
  std::shared_ptr<Operation> operation;
  // A consumer's handle to an adjoint it has already compiled, 0 for none.
  // Binding new values outdates it, so substitution clears it.
  std::uint64_t compiled = 0;

  std::shared_ptr<Inverse> Substitute(SymbolList symbols, ArgList values) const {
    return Rebuilt(detail::SubstituteInner(operation, std::move(symbols), std::move(values)));
  }
  std::shared_ptr<Inverse> Rebuilt(std::shared_ptr<Operation> inner) const {
    auto out = std::make_shared<Inverse>();
    out->operation = std::move(inner);
    return out;
  }
};

// operation raised to a real power.
struct Power {
  std::shared_ptr<Operation> operation;
  double exponent = 1.0;
  // The exponent as numerator / denominator when a producer knows it exactly;
  // denominator 0 when it does not.
  std::int64_t numerator = 1;
  std::int64_t denominator = 1;

  std::shared_ptr<Power> Substitute(SymbolList symbols, ArgList values) const {
    return Rebuilt(detail::SubstituteInner(operation, std::move(symbols), std::move(values)));
  }
  std::shared_ptr<Power> Rebuilt(std::shared_ptr<Operation> inner) const {
    auto out = std::make_shared<Power>();
    out->operation = std::move(inner);
    out->exponent = exponent;
    out->numerator = numerator;
    out->denominator = denominator;
    return out;
  }
};

// A user-defined gate: formal parameters, formal qubits and its body.
struct GateDefinition {
  std::string name;
  SymbolList params;
  std::vector<std::string> qubits;
  std::vector<std::shared_ptr<Operation>> body;
};

// A call of a user-defined gate. Arguments bind by position.
struct GateCall {
  std::shared_ptr<GateDefinition> definition;
  ArgList args;
  // As in Gate: the symbols the arguments are written over, and per argument
  // the expression it was derived from. Both are dropped when binding.
  SymbolList symbols;
  ArgList origins;
  // Qubit operands (integer values, or symbols inside a definition's body).
  ArgList qubits;

  // Binds by position: argument i (for i below values.size()) becomes
  // values[i] itself, or, when it is a function, the double it evaluates to
  // with every symbol in it taking values[0]. Later arguments are kept.
  std::shared_ptr<GateCall> Substitute(SymbolList symbols, ArgList values) const {
    (void)symbols;  // binding is positional
    std::vector<std::optional<double>> evaluated(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::shared_ptr<Arg>& a = args[i];
      if (!a) throw exceptions::Simulator("Substitute", "Wrong parameter type");
      const auto* f = a->GetType() == 4 ? dynamic_cast<const ArgFunction*>(a.get()) : nullptr;
      evaluated[i] = (f != nullptr && i < values.size()) ? f->EvaluateP(values) : a->Evaluate();
      evaluated[i].value();  // an expression without a value is an error
    }
    auto out = std::make_shared<GateCall>();
    out->definition = definition;
    out->args.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i >= values.size())
        out->args.push_back(args[i]);
      else if (args[i]->GetType() == 4)
        out->args.push_back(std::make_shared<ArgValue>(*evaluated[i]));
      else
        out->args.push_back(values[i]);
    }
    out->qubits = qubits;
    return out;
  }
};

namespace detail {

// The payload of op's kind, refusing a kind that is not substituted or an
// empty slot.
template <class Payload>
const Payload& PayloadOf(const Operation& op, const std::shared_ptr<Payload>& slot) {
  if (!slot)
    throw exceptions::Simulator("Substitute", "Operation type = " + std::to_string(op.kind) + " has no payload");
  return *slot;
}

// Moves into pending the operations that op holds through records no one
// else shares, so that destroying op does not destroy them.
inline void TakeOwnedChildren(Operation& op, std::vector<std::shared_ptr<Operation>>& pending) {
  auto take = [&pending](auto& slot) {
    if (slot && slot.use_count() == 1 && slot->operation) pending.push_back(std::move(slot->operation));
  };
  take(op.control);
  take(op.parallel);
  take(op.inverse);
  take(op.power);
  if (op.gate_call && op.gate_call.use_count() == 1) {
    const std::shared_ptr<GateDefinition>& def = op.gate_call->definition;
    if (def && def.use_count() == 1)
      for (auto& body_op : def->body)
        if (body_op) pending.push_back(std::move(body_op));
  }
}

}  // namespace detail

inline Operation::~Operation() {
  std::vector<std::shared_ptr<Operation>> pending;
  detail::TakeOwnedChildren(*this, pending);
  while (!pending.empty()) {
    std::shared_ptr<Operation> op = std::move(pending.back());
    pending.pop_back();
    // Sole owner: take its children before it goes, so its destructor finds none.
    if (op.use_count() == 1) detail::TakeOwnedChildren(*op, pending);
  }
}

inline std::shared_ptr<Operation> Operation::Substitute(SymbolList symbols, ArgList values) const {
  // Down the chain of wrappers to the leaf, checking each level on the way.
  std::vector<const Operation*> wrappers;
  const Operation* op = this;
  std::shared_ptr<Operation> out;
  while (!out) {
    const std::shared_ptr<Operation>* inner = nullptr;
    switch (op->kind) {
      case kGate:
        out = Of(detail::PayloadOf(*op, op->gate).Substitute(std::move(symbols), std::move(values)));
        break;
      case kGateCall:
        out = Of(detail::PayloadOf(*op, op->gate_call).Substitute(std::move(symbols), std::move(values)));
        break;
      case kControl:
        inner = &detail::PayloadOf(*op, op->control).operation;
        break;
      case kParallel:
        inner = &detail::PayloadOf(*op, op->parallel).operation;
        break;
      case kInverse:
        inner = &detail::PayloadOf(*op, op->inverse).operation;
        break;
      case kPower:
        inner = &detail::PayloadOf(*op, op->power).operation;
        break;
      default:
        throw exceptions::Simulator("Substitute", "Wrong Operation type = " + std::to_string(op->kind));
    }
    if (inner != nullptr) {
      if (!*inner) throw exceptions::Simulator("Substitute", "Missing inner operation");
      wrappers.push_back(op);
      op = inner->get();
      // Records are mutable, so a chain can be closed into a loop: meeting
      // the node halfway back means the walk would never end.
      if (op == wrappers[wrappers.size() / 2])
        throw exceptions::Simulator("Substitute", "Operation tree contains a cycle");
    }
  }
  // Back up, each wrapper copied around the substituted operation below it.
  for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it) {
    const Operation& w = **it;
    switch (w.kind) {
      case kControl:
        out = Of(w.control->Rebuilt(std::move(out)));
        break;
      case kParallel:
        out = Of(w.parallel->Rebuilt(std::move(out)));
        break;
      case kInverse:
        out = Of(w.inverse->Rebuilt(std::move(out)));
        break;
      default:
        out = Of(w.power->Rebuilt(std::move(out)));
        break;
    }
  }
  return out;
}

}  // namespace orbitra::from_proto
