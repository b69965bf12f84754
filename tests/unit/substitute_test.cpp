/*
 * Tests how Substitute turns parameterised circuit pieces into copies with numbers bound in. For a
 * gate, a symbol parameter yields one output per position in the symbol list that carries its
 * name, taking the value at that position, and nothing if the name is absent. A function parameter
 * is evaluated with the value at its own parameter position, and plain numbers and irrationals
 * become their numbers. Operation trees are copied record by record down to the gate leaf, gate
 * calls bind values to arguments by position, sources stay unchanged, and bad input fails with a
 * simulator exception naming where and why.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "from_proto/CircuitDescription.h"
#include "testing/ArgBuilders.h"
#include "testing/ExpectSimulator.h"

namespace {

using namespace orbitra::from_proto;
using F = ArgFunction::FunctionType;

using testing_support::Bin;
using testing_support::D;
using testing_support::I;
using testing_support::Sym;
using testing_support::Un;

// Gives each source gate a nonzero line, one symbol and one origin, so the tests can see that
// Substitute clears them in its result instead of copying them.
std::shared_ptr<Gate> MakeGate(Gate::GateType type, ArgList params) {
  auto g = std::make_shared<Gate>();
  g->type = type;
  g->params = std::move(params);
  g->line = 42;
  g->symbols = {Sym("a")};
  g->origins = {D(9)};
  return g;
}

// Calls value() on each evaluated parameter, so an output parameter left without a number throws
// and fails the test instead of passing silently.
std::vector<double> Numbers(const Gate& g) {
  std::vector<double> out;
  for (const auto& p : g.params) out.push_back(p->Evaluate().value());
  return out;
}

// Reports kind 7, which Substitute refuses, so it drives the "Wrong parameter type" path both at
// top level and inside a function.
struct BadKind : Arg {
  int GetType() const override { return 7; }
  void accept(CircuitVisitor&) override {}
  std::optional<double> Evaluate() const override { return 1.0; }
};
// Claims kind 1, the kind the substituted results report, yet has no value; its empty optional
// escapes as std::bad_optional_access instead of a simulator exception.
struct NoValue : Arg {
  int GetType() const override { return 1; }
  void accept(CircuitVisitor&) override {}
  std::optional<double> Evaluate() const override { return std::nullopt; }
};

struct SubCase {
  const char* name;
  ArgList params;
  SymbolList symbols;
  ArgList values;
  std::vector<double> expected;
};

TEST(GateSubstitute, Table) {
  const double pi = 3.141592653589793;
  // In the second case one symbol parameter matches positions 0 and 2 and yields two parameters, 1
  // and 3; in the third and fourth an unmatched name yields nothing. In the function case the
  // function is parameter 1, so its symbol takes values[1] = 3, giving 3 + 1 = 4. Irrationals 0
  // and 1 are expected to give pi and e.
  const std::vector<SubCase> cases = {
      {"value and symbol", {D(2.5), Sym("a")}, {Sym("a")}, {D(0.75)}, {2.5, 0.75}},
      {"symbol matching twice", {Sym("a")}, {Sym("a"), Sym("b"), Sym("a")}, {D(1), D(2), D(3)}, {1, 3}},
      {"symbol matching none", {Sym("c"), D(1)}, {Sym("a"), Sym("b")}, {D(5), D(6)}, {1}},
      {"names compare whole", {Sym("ab")}, {Sym("a"), Sym("abc")}, {D(5), D(6)}, {}},
      {"integer kept", {I(-3)}, {}, {}, {-3}},
      {"irrationals", {std::make_shared<Irrational>(0), std::make_shared<Irrational>(1)}, {}, {}, {pi, std::exp(1.0)}},
      {"function takes the value at its position",
       {Sym("x"), Bin(F::ADD, Sym("a"), I(1))},
       {Sym("x")},
       {D(10), D(3)},
       {10, 4}},
      {"function over irrational", {Bin(F::DIV, std::make_shared<Irrational>(0), Sym("a"))}, {}, {D(2)}, {pi / 2}},
      {"nested symbols take the same value",
       {Bin(F::MUL, Bin(F::ADD, Sym("a"), I(1)), Un(F::NEG, Sym("a")))},
       {},
       {D(2)},
       {-6}},
      {"unary over symbol", {Un(F::SIN, Sym("t"))}, {}, {D(0.5)}, {std::sin(0.5)}},
      {"function of literals needs no value", {Bin(F::SUB, I(5), D(0.5))}, {}, {}, {4.5}},
      {"value given as expression", {Sym("a")}, {Sym("a")}, {Bin(F::MUL, I(2), D(0.25))}, {0.5}},
  };
  for (const auto& c : cases) {
    const auto src = MakeGate(Gate::U3, c.params);
    const auto out = src->Substitute(c.symbols, c.values);
    EXPECT_EQ(out->type, Gate::U3) << c.name;
    EXPECT_EQ(Numbers(*out), c.expected) << c.name;
    EXPECT_EQ(out->line, 0u) << c.name;
    EXPECT_TRUE(out->symbols.empty()) << c.name;
    EXPECT_EQ(out->origins, ArgList(out->params.size(), nullptr)) << c.name;
  }
}

TEST(GateSubstitute, SharesValuesAndLeavesSourceAlone) {
  const auto f = std::make_shared<ArgFunction>(F::ADD, ArgList{Sym("a"), I(1)});
  const auto v = D(0.75);
  const auto lit = D(2.5);
  const auto src = MakeGate(Gate::RX, {lit, Sym("a"), f});
  // Extra values are allowed: the function at parameter 2 takes values[2] = 8 and evaluates to 9,
  // while the symbol at parameter 1 matches symbol position 0 and so takes v.
  const auto out = src->Substitute({Sym("a")}, {v, D(7), D(8)});
  ASSERT_EQ(out->params.size(), 3u);
  EXPECT_NE(out->params[0], lit);  // literals are copied
  EXPECT_EQ(out->params[1], v);    // a matched symbol is the value itself
  EXPECT_EQ(out->params[2]->GetType(), 1);
  EXPECT_EQ(out->params[2]->Evaluate().value(), 9.0);
  // The source function still holds its symbol and is not marked.
  EXPECT_EQ(f->GetArgs()[0]->GetType(), 2);
  EXPECT_FALSE(f->IsSubstituted());
  EXPECT_EQ(src->params.size(), 3u);
  EXPECT_EQ(src->line, 42u);
}

using testing_support::ExpectSimulator;

struct ErrCase {
  const char* name;
  ArgList params;
  SymbolList symbols;
  ArgList values;
  const char* where;
  std::string context;
};

TEST(GateSubstitute, Errors) {
  // A symbol directly under a function past the values is caught by Substitute with its position,
  // but one nested under a second function surfaces as ArgFunction's own evaluation error. An
  // out-of-range irrational kind and the EXP unary function fail inside their own classes.
  const std::vector<ErrCase> cases = {
      {"symbol past the values",
       {Sym("b")},
       {Sym("a"), Sym("b")},
       {D(1)},
       "Substitute",
       "Not enough values: nothing given for position 1"},
      {"function past the values",
       {D(0), D(0), Bin(F::ADD, Sym("a"), I(1))},
       {},
       {D(1)},
       "Substitute",
       "Not enough values: nothing given for position 2"},
      {"nested symbol past the values",
       {Un(F::NEG, Un(F::SIN, Sym("a")))},
       {},
       {},
       "ArgFunction",
       "Function can't be evaluated: no value is given for a symbol operand."},
      {"unknown parameter kind", {std::make_shared<BadKind>()}, {}, {}, "Substitute", "Wrong parameter type"},
      {"null parameter", {nullptr}, {}, {}, "Substitute", "Wrong parameter type"},
      {"unknown kind inside function",
       {Bin(F::ADD, std::make_shared<BadKind>(), I(1))},
       {},
       {},
       "Substitute",
       "Wrong parameter type"},
      {"irrational kind", {std::make_shared<Irrational>(5)}, {}, {}, "Irratioanl", "Unknown irrational type."},
      {"function kind",
       {Un(F::EXP, D(1))},
       {},
       {},
       "ArgFunction",
       "Fucntion can't be evaluated: wrong unary function type."},
  };
  for (const auto& c : cases)
    ExpectSimulator([&] { (void)MakeGate(Gate::P, c.params)->Substitute(c.symbols, c.values); }, c.where, c.context,
                    c.name);
  // The missing value of NoValue is not turned into a simulator exception:
  // std::bad_optional_access leaves Substitute as is.
  EXPECT_THROW((void)MakeGate(Gate::P, {Bin(F::ADD, std::make_shared<NoValue>(), I(1))})->Substitute({}, {}),
               std::bad_optional_access);
}

TEST(OperationSubstitute, EveryKindKeepsItsShape) {
  const auto leaf = [] { return Operation::Of(MakeGate(Gate::RZ, {Sym("a")})); };
  const SymbolList syms = {Sym("a")};
  const ArgList vals = {D(0.5)};

  // Control(Inverse(Power(Parallel(gate)))) reaches the leaf through every record.
  auto par = std::make_shared<Parallel>();
  par->operation = leaf();
  par->copies = 3;
  auto pow = std::make_shared<Power>();
  pow->operation = Operation::Of(par);
  pow->exponent = 0.5;
  pow->numerator = 1;
  pow->denominator = 2;
  auto inv = std::make_shared<Inverse>();
  inv->operation = Operation::Of(pow);
  // compiled is set nonzero so the test can see it reset to 0 in the copy, while count, on_zero,
  // exponent, numerator, denominator and copies are carried over.
  inv->compiled = 17;
  auto ctl = std::make_shared<Control>();
  ctl->operation = Operation::Of(inv);
  ctl->count = 2;
  ctl->on_zero = true;

  const auto out = Operation::Of(ctl)->Substitute(syms, vals);
  ASSERT_EQ(out->kind, Operation::kControl);
  ASSERT_NE(out->control, ctl);
  EXPECT_EQ(out->control->count, 2u);
  EXPECT_TRUE(out->control->on_zero);
  const auto& i = out->control->operation;
  ASSERT_EQ(i->kind, Operation::kInverse);
  EXPECT_EQ(i->inverse->compiled, 0u);
  const auto& p = i->inverse->operation;
  ASSERT_EQ(p->kind, Operation::kPower);
  EXPECT_EQ(p->power->exponent, 0.5);
  EXPECT_EQ(p->power->numerator, 1);
  EXPECT_EQ(p->power->denominator, 2);
  const auto& q = p->power->operation;
  ASSERT_EQ(q->kind, Operation::kParallel);
  EXPECT_EQ(q->parallel->copies, 3u);
  const auto& g = q->parallel->operation;
  ASSERT_EQ(g->kind, Operation::kGate);
  EXPECT_EQ(g->gate->type, Gate::RZ);
  EXPECT_EQ(Numbers(*g->gate), std::vector<double>{0.5});
  // Only the slot of the kind is filled.
  EXPECT_FALSE(g->control || g->parallel || g->inverse || g->power || g->gate_call);
  // The source leaf still holds its symbol.
  EXPECT_EQ(par->operation->gate->params[0]->GetType(), 2);
}

TEST(OperationSubstitute, RefusedKinds) {
  // Each listed kind is refused by number, and the gate payload sitting in the gate slot does not
  // make any of them act like a gate.
  for (int kind : {0, 6, 7, 8, 9, 10, 12, 30, -1}) {
    Operation op;
    op.kind = kind;
    op.gate = MakeGate(Gate::X, {});  // a payload in a wrong slot changes nothing
    ExpectSimulator([&] { (void)op.Substitute({}, {}); }, "Substitute",
                    "Wrong Operation type = " + std::to_string(kind));
  }
  // A gate kind with an empty gate slot, and a Control with no inner operation, each fail with
  // their own message.
  Operation empty;
  empty.kind = Operation::kGate;
  ExpectSimulator([&] { (void)empty.Substitute({}, {}); }, "Substitute", "Operation type = 1 has no payload");
  auto ctl = std::make_shared<Control>();
  ExpectSimulator([&] { (void)Operation::Of(ctl)->Substitute({}, {}); }, "Substitute", "Missing inner operation");
}

TEST(GateCallSubstitute, BindsByPosition) {
  auto def = std::make_shared<GateDefinition>();
  def->name = "g";
  const auto a = Sym("a");
  const auto later = Sym("b");
  const auto f_late = Bin(F::ADD, Sym("z"), I(1));
  auto call = std::make_shared<GateCall>();
  call->definition = def;
  // The arguments cover a matched symbol, a literal, a function within range, and a symbol and a
  // function beyond the three values.
  call->args = {a, D(2), Bin(F::MUL, Sym("whatever"), I(3)), later, f_late};
  call->symbols = {Sym("a")};
  call->origins = {D(1)};
  call->qubits = {I(0), I(2)};
  const ArgList values = {D(5), D(6), D(7)};

  // The symbol list passed here matches no argument, yet every argument within range is still
  // replaced.
  const auto out = Operation::Of(call)->Substitute({Sym("ignored")}, values);
  ASSERT_EQ(out->kind, Operation::kGateCall);
  const GateCall& c = *out->gate_call;
  EXPECT_EQ(c.definition, def);
  ASSERT_EQ(c.args.size(), 5u);
  EXPECT_EQ(c.args[0], values[0]);  // by position, not by name
  EXPECT_EQ(c.args[1], values[1]);  // literals are replaced too
  EXPECT_EQ(c.args[2]->GetType(), 1);
  EXPECT_EQ(c.args[2]->Evaluate().value(), 15.0);  // symbols in it take values[0]
  EXPECT_EQ(c.args[3], later);                     // beyond the values: kept
  EXPECT_EQ(c.args[4], f_late);
  EXPECT_TRUE(c.symbols.empty());
  EXPECT_TRUE(c.origins.empty());
  EXPECT_EQ(c.qubits, call->qubits);

  // With no values at all, the NoValue argument still makes Substitute throw bad_optional_access,
  // so an argument of that kind is evaluated even beyond the values.
  auto bad = std::make_shared<GateCall>();
  bad->args = {D(1), std::make_shared<NoValue>()};
  EXPECT_THROW((void)bad->Substitute({}, {}), std::bad_optional_access);
}

}  // namespace
