#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "from_proto/Arg.h"
#include "support/Exceptions.h"

namespace orbitra::from_proto {

using SymbolList = std::vector<std::shared_ptr<Symbol>>;

namespace detail {

// values[pos], refusing positions the caller did not supply.
inline const std::shared_ptr<Arg>& ValueAt(const ArgList& values, std::size_t pos) {
  if (pos >= values.size())
    throw exceptions::Simulator("Substitute", "Not enough values: nothing given for position " + std::to_string(pos));
  return values[pos];
}

}  // namespace detail

// A gate of the circuit description: its kind and its parameters as
// expressions, which may still hold symbols.
struct Gate {
  // Numeric values are fixed: circuit descriptions carry them. 9, 38 and 39
  // are unused.
  enum GateType : int {
    ID = 0,
    X = 1,
    Y = 2,
    Z = 3,
    H = 4,
    HXY = 5,
    HYZ = 6,
    S = 7,
    T = 8,
    U = 10,
    P = 11,
    RX = 12,
    RY = 13,
    RZ = 14,
    R = 15,
    U1 = 16,
    U2 = 17,
    U3 = 18,
    SWAP = 19,
    ISWAP = 20,
    ECR = 21,
    DCX = 22,
    RXX = 23,
    RYY = 24,
    RZZ = 25,
    RZX = 26,
    XXPLUSYY = 27,
    XXMINUSYY = 28,
    CX = 29,
    CZ = 30,
    CY = 31,
    CH = 32,
    CP = 33,
    CS = 34,
    CT = 35,
    CR = 36,
    CU = 37,
    CRX = 40,
    CRY = 41,
    CRZ = 42,
    SDG = 43,
    TDG = 44,
    CU1 = 45,
    SX = 46,
    CCX = 47,
    RNZ = 48,
  };

  // Gate names as OpenQASM programs spell them (case-sensitive).
  static inline const std::unordered_map<std::string, GateType> gate_map_{
      {"u", U},
      {"id", ID},
      {"x", X},
      {"y", Y},
      {"z", Z},
      {"h", H},
      {"s", S},
      {"t", T},
      {"p", P},
      {"rx", RX},
      {"ry", RY},
      {"rz", RZ},
      {"r", R},
      {"sx", SX},
      {"u1", U1},
      {"u2", U2},
      {"u3", U3},
      {"swap", SWAP},
      {"iswap", ISWAP},
      {"ecr", ECR},
      {"dcx", DCX},
      {"rxx", RXX},
      {"ryy", RYY},
      {"rzz", RZZ},
      {"rzx", RZX},
      {"xxplusyy", XXPLUSYY},
      {"xxminusyy", XXMINUSYY},
      {"cx", CX},
      {"cz", CZ},
      {"crx", CRX},
      {"sdg", SDG},
      {"tdg", TDG},
      {"cu1", CU1},
      {"ccx", CCX},
  };

  GateType type = ID;
  ArgList params;
  // Line of the instruction in the program it was read from; 0 when the gate
  // was built in code, as substitution results are.
  std::uint64_t line = 0;
  // The symbols the parameters are written over. A substituted gate is bound,
  // so it has none.
  SymbolList symbols;
  // Per parameter, the expression a producer derived it from, when it keeps
  // one. Substitution leaves one empty slot per parameter.
  ArgList origins;

  // Returns a bound copy in which every parameter is a number:
  //  - values stay values, irrationals become doubles;
  //  - a symbol parameter is replaced by values[j] for every j whose
  //    symbols[j] has its name (no match: the parameter is dropped);
  //  - a function parameter at position i is evaluated with every symbol in
  //    it, at any depth, taking values[i].
  // A position missing from values raises exceptions::Simulator.
  std::shared_ptr<Gate> Substitute(SymbolList symbols, ArgList values) const {
    ArgList out;
    out.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::shared_ptr<Arg>& p = params[i];
      const int kind = p ? p->GetType() : -1;
      switch (kind) {
        case 0:
        case 1: {
          const auto* v = dynamic_cast<const ArgValue*>(p.get());
          if (kind == 0) {
            if (v == nullptr) throw std::runtime_error("ArgValue does not hold an integer value.");
            out.push_back(std::make_shared<ArgValue>(v->AsInteger()));
          } else {
            if (v == nullptr) throw std::runtime_error("ArgValue does not hold a double value.");
            out.push_back(std::make_shared<ArgValue>(v->AsDouble()));
          }
          break;
        }
        case 2: {
          const std::string& name = static_cast<const Symbol&>(*p).GetName();
          for (std::size_t j = 0; j < symbols.size(); ++j)
            if (symbols[j] && symbols[j]->GetName() == name) out.push_back(detail::ValueAt(values, j));
          break;
        }
        case 3:
          out.push_back(std::make_shared<ArgValue>(p->Evaluate().value()));
          break;
        case 4: {
          const auto* f = dynamic_cast<const ArgFunction*>(p.get());
          if (f == nullptr) throw exceptions::Simulator("Substitute", "Wrong parameter type");
          out.push_back(std::make_shared<ArgValue>(BindFunction(*f, values, i)));
          break;
        }
        default:
          throw exceptions::Simulator("Substitute", "Wrong parameter type");
      }
    }
    auto gate = std::make_shared<Gate>();
    gate->type = type;
    gate->origins.resize(out.size());
    gate->params = std::move(out);
    return gate;
  }

 private:
  static double BindFunction(const ArgFunction& f, const ArgList& values, std::size_t pos) {
    ArgList args;
    args.reserve(f.GetArgs().size());
    for (const std::shared_ptr<Arg>& a : f.GetArgs()) {
      if (!a) {
        args.push_back(a);  // the evaluation reports it
        continue;
      }
      switch (a->GetType()) {
        case 2:
          args.push_back(detail::ValueAt(values, pos));
          break;
        case 0:
        case 1:
        case 3:
        case 4:
          args.push_back(a);
          break;
        default:
          throw exceptions::Simulator("Substitute", "Wrong parameter type");
      }
    }
    ArgFunction copy(f.GetFunctionType(), std::move(args));
    copy.MarkSubstituted();
    ArgList own;
    if (pos < values.size()) own.push_back(values[pos]);
    return copy.EvaluateP(std::move(own)).value();
  }
};

}  // namespace orbitra::from_proto
