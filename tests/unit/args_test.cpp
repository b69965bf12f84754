/*
 * Tests argument expression trees: evaluation through Evaluate, symbol substitution through
 * EvaluateP, the Simulator errors for bad function kinds, operand counts and missing operands,
 * visitor dispatch by node class, and the fixed tables that map tokens, keywords and gate names to
 * codes. The table-driven tests build each case's tree inside a factory that runs once per case.
 * They report the case name with any failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "from_proto/Arg.h"
#include "from_proto/Gate.h"
#include "from_proto/Tokens.h"
#include "testing/ArgBuilders.h"
#include "testing/ExpectSimulator.h"

namespace {

using namespace orbitra::from_proto;
using orbitra::from_openqasm::Token;
using F = ArgFunction::FunctionType;

using testing_support::Bin;
using testing_support::D;
using testing_support::I;
using testing_support::Sym;
using testing_support::Un;

// A node that has no value, as a value node of an unknown kind would.
struct NoValue : Arg {
  // It reports 1, the code TypeCodes expects from a double value node, yet Evaluate yields no
  // value; accept does nothing.
  int GetType() const override { return 1; }
  void accept(CircuitVisitor&) override {}
  std::optional<double> Evaluate() const override { return std::nullopt; }
};

// One named expression and the value its Evaluate must give; the loop calls make to build the
// tree.
struct EvalCase {
  const char* name;
  std::function<std::shared_ptr<Arg>()> make;
  double expected;
};

TEST(ArgEvaluate, Table) {
  constexpr double e = 2.718281828459045;
  // A symbol evaluates as 0 here, so "symbol is zero inside" is 0 + 1; "nested" is 10 - 2 * (-3) =
  // 16; the last case is pi / 2.
  const std::vector<EvalCase> cases = {
      // Stored order is [right, left]: [2, 5] under SUB is 5 - 2.
      {"sub stored order",
       [] {
         return std::make_shared<ArgFunction>(F::SUB, ArgList{I(2), I(5)});
       },
       3.0},
      {"div stored order",
       [] {
         // [2, 6] under DIV is 6 / 2 = 3.
         return std::make_shared<ArgFunction>(F::DIV, ArgList{I(2), I(6)});
       },
       3.0},
      {"pow stored order",
       [] {
         // [3, 2] under POW is 2^3 = 8.
         return std::make_shared<ArgFunction>(F::POW, ArgList{I(3), I(2)});
       },
       8.0},
      {"add", [] { return Bin(F::ADD, D(1.5), I(2)); }, 3.5},
      {"mul", [] { return Bin(F::MUL, D(-1.5), D(4)); }, -6.0},
      {"unary pow is exp", [] { return Un(F::POW, D(1.0)); }, e},
      {"neg", [] { return Un(F::NEG, I(2)); }, -2.0},
      {"sin", [] { return Un(F::SIN, D(0.5)); }, std::sin(0.5)},
      {"cos", [] { return Un(F::COS, D(0.5)); }, std::cos(0.5)},
      {"tan", [] { return Un(F::TAN, D(0.5)); }, std::tan(0.5)},
      {"ln", [] { return Un(F::LN, D(e)); }, 1.0},
      {"nested", [] { return Bin(F::SUB, D(10), Bin(F::MUL, I(2), Un(F::NEG, D(3)))); }, 16.0},
      {"symbol is zero inside", [] { return Bin(F::ADD, Sym("a"), I(1)); }, 1.0},
      {"integer", [] { return I(7); }, 7.0},
      {"negative integer", [] { return I(-3); }, -3.0},
      {"double", [] { return D(2.25); }, 2.25},
      {"symbol", [] { return Sym("theta"); }, 0.0},
      {"pi", [] { return std::make_shared<Irrational>(0); }, 3.141592653589793},
      {"e", [] { return std::make_shared<Irrational>(1); }, e},
      {"irrational in function", [] { return Bin(F::DIV, std::make_shared<Irrational>(0), I(2)); }, 1.5707963267948966},
  };
  for (const auto& c : cases) {
    const std::optional<double> v = c.make()->Evaluate();
    // ASSERT stops at the first case without a value, since the next line dereferences it.
    ASSERT_TRUE(v.has_value()) << c.name;
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so sin, ln and pi / 2 may come out
    // through a different computation.
    EXPECT_DOUBLE_EQ(*v, c.expected) << c.name;
  }
}

// Fixes the GetType code of each node class; integer and double value nodes report different
// codes.
TEST(ArgEvaluate, TypeCodes) {
  EXPECT_EQ(I(1)->GetType(), 0);
  EXPECT_EQ(D(1)->GetType(), 1);
  EXPECT_EQ(Sym("a")->GetType(), 2);
  EXPECT_EQ(std::make_shared<Irrational>(0)->GetType(), 3);
  EXPECT_EQ(Un(F::NEG, I(1))->GetType(), 4);
}

// A node built from a long holds an integer and one built from a double holds a double; AsNumber
// reads either as a double, while asking for the other kind throws runtime_error with the exact
// text checked.
TEST(ArgValueTest, KindAccessors) {
  ArgValue i(7L), d(0.5);
  EXPECT_EQ(i.AsInteger(), 7);
  EXPECT_EQ(d.AsDouble(), 0.5);
  EXPECT_EQ(i.AsNumber(), 7.0);
  EXPECT_EQ(d.AsNumber(), 0.5);
  try {
    (void)i.AsDouble();
    // Reached only if AsDouble returned normally.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ArgValue does not hold a double value.");
  }
  try {
    (void)d.AsInteger();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ArgValue does not hold an integer value.");
  }
}

// A tree whose Evaluate must raise exceptions::Simulator from ArgFunction, with context as its
// exact text.
struct ErrorCase {
  const char* name;
  std::function<std::shared_ptr<Arg>()> make;
  const char* context;
};

using testing_support::ExpectSimulator;

TEST(ArgEvaluate, Errors) {
  const char* kArgs = "Fucntion can't be evaluated: wrong values of the arguments.";
  const char* kBinary = "Fucntion can't be evaluated: wrong binary function type.";
  const char* kUnary = "Fucntion can't be evaluated: wrong unary function type.";
  const char* kSize = "Fucntion can't be evaluated: wrong size of arguments (must be 1).";
  // Kinds not valid with two operands give kBinary, those not valid with one give kUnary, any
  // other operand count gives kSize, and a null operand gives kArgs. The kind is checked before
  // any operand is evaluated, and an error from a nested operand passes up unchanged.
  const std::vector<ErrorCase> cases = {
      {"unary exp code", [] { return Un(F::EXP, D(1)); }, kUnary},
      {"unary add", [] { return Un(F::ADD, D(1)); }, kUnary},
      {"unary code 9", [] { return Un(static_cast<F>(9), D(1)); }, kUnary},
      {"binary sin", [] { return Bin(F::SIN, D(1), D(2)); }, kBinary},
      {"binary neg", [] { return Bin(F::NEG, D(1), D(2)); }, kBinary},
      {"binary code 12", [] { return Bin(static_cast<F>(12), D(1), D(2)); }, kBinary},
      {"three operands",
       [] {
         // Three operands fail on the count even though ADD is a valid kind.
         return std::make_shared<ArgFunction>(F::ADD, ArgList{D(1), D(2), D(3)});
       },
       kSize},
      {"no operands", [] { return std::make_shared<ArgFunction>(F::NEG, ArgList{}); }, kSize},
      {"null binary operand", [] { return Bin(F::ADD, D(1), nullptr); }, kArgs},
      {"null unary operand", [] { return Un(F::NEG, nullptr); }, kArgs},
      // The kind is checked before the operands' values are used.
      {"kind before value", [] { return Bin(F::SIN, std::make_shared<NoValue>(), D(1)); }, kBinary},
      {"error from nested operand", [] { return Bin(F::ADD, D(1), Un(F::EXP, D(1))); }, kUnary},
  };
  // ExpectSimulator also fails a case when nothing is raised, and labels every failure with the
  // case name.
  for (const auto& c : cases) ExpectSimulator([&] { (void)c.make()->Evaluate(); }, "ArgFunction", c.context, c.name);

  // Codes 0 and 1 evaluate in the table above; code 2 raises from Irratioanl.
  ExpectSimulator([] { (void)Irrational(2).Evaluate(); }, "Irratioanl", "Unknown irrational type.");
}

// The test expects an operand that yields no value to surface as bad_optional_access, not as a
// Simulator error.
TEST(ArgEvaluate, OperandWithoutValue) {
  EXPECT_THROW((void)Bin(F::ADD, std::make_shared<NoValue>(), D(1))->Evaluate(), std::bad_optional_access);
  EXPECT_THROW((void)Un(F::SIN, std::make_shared<NoValue>())->Evaluate(), std::bad_optional_access);
}

// EvaluateP gives every symbol the value of the first list entry, whatever the symbol's name.
TEST(ArgEvaluateP, SymbolsTakeFirstValue) {
  const auto f = Bin(F::ADD, Sym("a"), I(1));
  // Without substitution the symbol counts as 0, giving 0 + 1.
  EXPECT_EQ(f->Evaluate().value(), 1.0);
  // 0.25 + 1 = 1.25.
  EXPECT_EQ(f->EvaluateP({D(0.25)}).value(), 1.25);
  // Any name, and only the first entry.
  EXPECT_EQ(Bin(F::SUB, Sym("x"), Sym("y"))->EvaluateP({D(3), D(100)}).value(), 0.0);
  // Nested functions and unary functions substitute too.
  const auto nested = Bin(F::MUL, Bin(F::SUB, Sym("a"), I(1)), Un(F::NEG, Sym("b")));
  // Both a and b take 4, so (4 - 1) * -4 = -12.
  EXPECT_EQ(nested->EvaluateP({D(4)}).value(), (4.0 - 1.0) * -4.0);
  EXPECT_DOUBLE_EQ(Un(F::SIN, Sym("a"))->EvaluateP({D(0.5)}).value(), std::sin(0.5));
  // Values may be expressions themselves.
  EXPECT_EQ(f->EvaluateP({Bin(F::MUL, I(2), I(3))}).value(), 7.0);
}

// A symbol with an empty list or a null first entry raises from ArgFunction with its own message.
TEST(ArgEvaluateP, NoValueForSymbolIsAnError) {
  const std::string kNoValue = "Function can't be evaluated: no value is given for a symbol operand.";
  ExpectSimulator([] { (void)Bin(F::ADD, Sym("a"), I(1))->EvaluateP({}); }, "ArgFunction", kNoValue);
  // A null first entry counts as missing, here for a symbol inside the NEG operand.
  ExpectSimulator([] { (void)Bin(F::ADD, I(2), Un(F::NEG, Sym("a")))->EvaluateP({nullptr}); }, "ArgFunction", kNoValue);
  // Without symbols no value is needed.
  EXPECT_EQ(Bin(F::ADD, I(2), I(1))->EvaluateP({}).value(), 3.0);
  // Errors keep their texts under substitution.
  ExpectSimulator([] { (void)Un(F::EXP, Sym("a"))->EvaluateP({D(1)}); }, "ArgFunction",
                  "Fucntion can't be evaluated: wrong unary function type.");
}

// Records which Visit overload accept reaches, one word per call.
struct Recorder : CircuitVisitor {
  std::vector<std::string> seen;
  void Visit(Operation&) override { seen.push_back("op"); }
  void Visit(Gate&) override { seen.push_back("gate"); }
  void Visit(Control&) override { seen.push_back("control"); }
  void Visit(Parallel&) override { seen.push_back("parallel"); }
  void Visit(Inverse&) override { seen.push_back("inverse"); }
  void Visit(ArgValue&) override { seen.push_back("value"); }
  void Visit(Symbol&) override { seen.push_back("symbol"); }
  void Visit(ArgFunction&) override { seen.push_back("function"); }
  void Visit(Irrational&) override { seen.push_back("irrational"); }
  void Visit(Power&) override { seen.push_back("power"); }
  void Visit(GateCall&) override { seen.push_back("call"); }
};

// Each node class's accept calls the overload for its own class, in list order.
TEST(ArgVisitor, DispatchesOnNodeClass) {
  Recorder r;
  for (const auto& a : ArgList{D(1), Sym("a"), Un(F::NEG, I(1)), std::make_shared<Irrational>(0)}) a->accept(r);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"value", "symbol", "function", "irrational"}));
}

// Pins the token-to-function pairs; copying into a std::map makes the comparison ignore the order
// in which token_map_ yields them.
TEST(Vocabulary, TokenFunctionTable) {
  const std::map<int, int> expected = {{16, 4},  {17, 5}, {18, 6}, {19, 7}, {20, 8}, {11, 0},
                                       {12, 10}, {10, 1}, {13, 2}, {14, 3}, {21, 11}};
  std::map<int, int> actual;
  for (const auto& [tok, fn] : ArgFunction::token_map_) actual[tok] = fn;
  EXPECT_EQ(actual, expected);
}

// Pins the keyword table; sqrt has a keyword token, yet the last check finds no function-table
// entry for it.
TEST(Vocabulary, Keywords) {
  const std::map<std::string, int> expected = {
      {"include", 0}, {"OPENQASM", 1}, {"creg", 2}, {"qreg", 3},     {"sqrt", 15},   {"sin", 16},     {"cos", 17},
      {"tan", 18},    {"exp", 19},     {"ln", 20},  {"barrier", 32}, {"reset", 33},  {"measure", 34}, {"U", 35},
      {"CX", 36},     {"gate", 38},    {"if", 39},  {"pi", 40},      {"opaque", 41}, {"oracle", 42},  {"ancilla", 43}};
  std::map<std::string, int> actual;
  for (const auto& [text, tok] : Token::keyword_map_) actual[text] = tok;
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(ArgFunction::token_map_.count(Token::SQRT), 0u);
}

// Pins the gate-name table, then the codes of enumerators that no name in it reaches.
TEST(Vocabulary, GateNames) {
  const std::map<std::string, int> expected = {
      {"u", 10},   {"id", 0},   {"x", 1},    {"y", 2},     {"z", 3},         {"h", 4},          {"s", 7},
      {"t", 8},    {"p", 11},   {"rx", 12},  {"ry", 13},   {"rz", 14},       {"r", 15},         {"sx", 46},
      {"u1", 16},  {"u2", 17},  {"u3", 18},  {"swap", 19}, {"iswap", 20},    {"ecr", 21},       {"dcx", 22},
      {"rxx", 23}, {"ryy", 24}, {"rzz", 25}, {"rzx", 26},  {"xxplusyy", 27}, {"xxminusyy", 28}, {"cx", 29},
      {"cz", 30},  {"crx", 40}, {"sdg", 43}, {"tdg", 44},  {"cu1", 45},      {"ccx", 47}};
  std::map<std::string, int> actual;
  for (const auto& [name, type] : Gate::gate_map_) actual[name] = type;
  EXPECT_EQ(actual, expected);
  // Enumerators without a name in the table.
  EXPECT_EQ(Gate::HXY, 5);
  EXPECT_EQ(Gate::HYZ, 6);
  EXPECT_EQ(Gate::CY, 31);
  EXPECT_EQ(Gate::CH, 32);
  EXPECT_EQ(Gate::CP, 33);
  EXPECT_EQ(Gate::CS, 34);
  EXPECT_EQ(Gate::CT, 35);
  EXPECT_EQ(Gate::CR, 36);
  EXPECT_EQ(Gate::CU, 37);
  EXPECT_EQ(Gate::CRY, 41);
  EXPECT_EQ(Gate::CRZ, 42);
  EXPECT_EQ(Gate::RNZ, 48);
}

}  // namespace
