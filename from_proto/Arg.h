#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "from_proto/Tokens.h"
#include "support/Exceptions.h"

namespace orbitra::from_proto {

class ArgValue;
class Symbol;
class ArgFunction;
class Irrational;
struct Operation;
struct Gate;
struct Control;
struct Parallel;
struct Inverse;
struct Power;
struct GateCall;

// Double dispatch over the circuit description. Declared for producers and
// consumers of the model; the simulator itself implements none.
class CircuitVisitor {
 public:
  virtual ~CircuitVisitor() = default;
  virtual void Visit(Operation& op) = 0;
  virtual void Visit(Gate& gate) = 0;
  virtual void Visit(Control& control) = 0;
  virtual void Visit(Parallel& parallel) = 0;
  virtual void Visit(Inverse& inverse) = 0;
  virtual void Visit(ArgValue& value) = 0;
  virtual void Visit(Symbol& symbol) = 0;
  virtual void Visit(ArgFunction& function) = 0;
  virtual void Visit(Irrational& irrational) = 0;
  virtual void Visit(Power& power) = 0;
  virtual void Visit(GateCall& call) = 0;
};

// A gate parameter as an expression node. GetType() codes:
// 0 integer value, 1 double value, 2 symbol, 3 irrational, 4 function.
class Arg {
 public:
  virtual ~Arg() = default;
  virtual int GetType() const = 0;
  virtual void accept(CircuitVisitor& v) = 0;
  virtual std::optional<double> Evaluate() const = 0;
};

using ArgList = std::vector<std::shared_ptr<Arg>>;

class ArgValue : public Arg {
 public:
  explicit ArgValue(double v) : type_(1) { value_.real = v; }
  template <std::integral I>
  explicit ArgValue(I v) : type_(0) {
    value_.integer = static_cast<long>(v);
  }

  int GetType() const override { return type_; }
  void accept(CircuitVisitor& v) override { v.Visit(*this); }

  std::optional<double> Evaluate() const override {
    if (type_ == 0) return static_cast<double>(value_.integer);
    if (type_ == 1) return value_.real;
    return std::nullopt;
  }

  double AsDouble() const {
    if (type_ != 1) throw std::runtime_error("ArgValue does not hold a double value.");
    return value_.real;
  }
  long AsInteger() const {
    if (type_ != 0) throw std::runtime_error("ArgValue does not hold an integer value.");
    return value_.integer;
  }
  // The value as a gate angle: doubles as they are, integers converted.
  double AsNumber() const { return type_ == 1 ? AsDouble() : static_cast<double>(AsInteger()); }

 private:
  int type_;
  union {
    long integer;
    double real;
  } value_;
};

class Symbol : public Arg {
 public:
  explicit Symbol(std::string name) : name_(std::move(name)) {}

  int GetType() const override { return type_; }
  void accept(CircuitVisitor& v) override { v.Visit(*this); }
  // An unbound placeholder counts as zero.
  std::optional<double> Evaluate() const override { return 0.0; }

  const std::string& GetName() const { return name_; }

 private:
  int type_ = 2;
  std::string name_;
};

class Irrational : public Arg {
 public:
  enum Kind : int { PI = 0, E = 1 };

  explicit Irrational(int kind) : kind_(kind) {}

  int GetType() const override { return 3; }
  void accept(CircuitVisitor& v) override { v.Visit(*this); }
  std::optional<double> Evaluate() const override {
    if (kind_ == PI) return 3.141592653589793;
    if (kind_ == E) return 2.718281828459045;
    throw exceptions::Simulator("Irratioanl", "Unknown irrational type.");
  }

  int GetKind() const { return kind_; }

 private:
  int kind_;
};

// A unary or binary function of other nodes. Binary operands are stored
// right operand first: a - b is held as [b, a].
class ArgFunction : public Arg {
 public:
  enum FunctionType : int {
    ADD = 0,
    MUL = 1,
    DIV = 2,
    POW = 3,  // unary: e^x
    SIN = 4,
    COS = 5,
    TAN = 6,
    EXP = 7,
    LN = 8,
    SUB = 10,
    NEG = 11,
  };

  // Operator and function tokens of the reader and the function they build.
  static inline const std::unordered_map<from_openqasm::Token::TokenType, FunctionType> token_map_{
      {from_openqasm::Token::SIN, SIN},   {from_openqasm::Token::COS, COS},    {from_openqasm::Token::TAN, TAN},
      {from_openqasm::Token::EXP, EXP},   {from_openqasm::Token::LN, LN},      {from_openqasm::Token::PLUS, ADD},
      {from_openqasm::Token::MINUS, SUB}, {from_openqasm::Token::TIMES, MUL},  {from_openqasm::Token::DIVIDE, DIV},
      {from_openqasm::Token::POWER, POW}, {from_openqasm::Token::NEGATE, NEG},
  };

  // Deepest nesting of function nodes that Evaluate and EvaluateP accept
  // (also when Substitute evaluates): a function whose operands are all
  // leaves is at depth 1, each enclosing function adds one. Evaluation
  // recurses once per level, so a deeper tree raises exceptions::Simulator
  // instead of overflowing the stack. Measured stack per level (GCC 12):
  // 192 to 256 bytes at -O3, 448 at -O0, 704 with the address and
  // undefined-behaviour sanitizers; 1000 levels then take at most 688 KiB,
  // which leaves room on a 1 MiB thread stack in each of these builds.
  static constexpr std::size_t kMaxDepth = 1000;

  ArgFunction(FunctionType f, ArgList args) : function_type_(f), args_(std::move(args)) {}
  ArgFunction(const ArgFunction&) = default;
  ArgFunction(ArgFunction&&) = default;
  ArgFunction& operator=(const ArgFunction&) = default;
  ArgFunction& operator=(ArgFunction&&) = default;

  // Operands that no one else owns are released here one by one instead of
  // by their own destructors, so a chain of any length never nests them.
  ~ArgFunction() override {
    ArgList pending = std::move(args_);
    while (!pending.empty()) {
      std::shared_ptr<Arg> node = std::move(pending.back());
      pending.pop_back();
      if (node.use_count() != 1 || node->GetType() != 4) continue;
      if (auto* f = dynamic_cast<ArgFunction*>(node.get()))
        for (auto& a : f->args_) pending.push_back(std::move(a));
    }
  }

  int GetType() const override { return type_; }
  void accept(CircuitVisitor& v) override { v.Visit(*this); }

  // Symbol operands count as zero.
  std::optional<double> Evaluate() const override { return Compute(nullptr); }

  // Evaluates with every symbol in the tree, at any depth, taking the value
  // of values[0]; values must then hold a usable first entry.
  std::optional<double> EvaluateP(ArgList values) const { return Compute(&values); }

  FunctionType GetFunctionType() const { return function_type_; }
  const ArgList& GetArgs() const { return args_; }
  bool IsSubstituted() const { return substituted_; }
  // Marks a copy made by substitution; set before the copy is shared.
  void MarkSubstituted() { substituted_ = true; }

 private:
  // Out of line and cold: the texts built here stay out of the recursive frames.
  [[noreturn, gnu::noinline, gnu::cold]] static void Fail(const char* context) {
    throw exceptions::Simulator("ArgFunction", context);
  }
  [[noreturn, gnu::noinline, gnu::cold]] static void FailTooDeep() {
    throw exceptions::Simulator("ArgFunction", "Function can't be evaluated: expressions nested deeper than " +
                                                   std::to_string(kMaxDepth) + " levels are not supported.");
  }

  // Counts the function evaluations open on this thread, whichever way they
  // were reached (an operand's own Evaluate included).
  class DepthGuard {
   public:
    DepthGuard() {
      if (++depth_ > kMaxDepth) {
        --depth_;
        FailTooDeep();
      }
    }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    static inline thread_local std::size_t depth_ = 0;
  };

  static std::optional<double> OperandValue(const Arg& operand, const ArgList* values) {
    if (values == nullptr) return operand.Evaluate();
    if (operand.GetType() == 2) {
      if (values->empty() || !(*values)[0])
        Fail("Function can't be evaluated: no value is given for a symbol operand.");
      return (*values)[0]->Evaluate();
    }
    if (operand.GetType() == 4) {
      if (const auto* f = dynamic_cast<const ArgFunction*>(&operand)) return f->Compute(values);
    }
    return operand.Evaluate();
  }

  // Out of line, so the recursive frame holds little more than two values.
  [[gnu::noinline]] static double Binary(FunctionType f, std::optional<double> l, std::optional<double> r) {
    switch (f) {
      case ADD:
        return l.value() + r.value();
      case MUL:
        return l.value() * r.value();
      case DIV:
        return l.value() / r.value();
      case POW:
        return std::pow(l.value(), r.value());
      case SUB:
        return l.value() - r.value();
      default:
        Fail("Fucntion can't be evaluated: wrong binary function type.");
    }
  }

  [[gnu::noinline]] static double Unary(FunctionType f, std::optional<double> x) {
    switch (f) {
      case POW:
        return std::exp(x.value());
      case SIN:
        return std::sin(x.value());
      case COS:
        return std::cos(x.value());
      case TAN:
        return std::tan(x.value());
      case LN:
        return std::log(x.value());
      case NEG:
        return -x.value();
      default:
        Fail("Fucntion can't be evaluated: wrong unary function type.");
    }
  }

  std::optional<double> Compute(const ArgList* values) const {
    const DepthGuard guard;
    const std::size_t n = args_.size();
    if (n != 1 && n != 2) Fail("Fucntion can't be evaluated: wrong size of arguments (must be 1).");
    if (!args_[0] || (n == 2 && !args_[1])) Fail("Fucntion can't be evaluated: wrong values of the arguments.");
    // Binary operands are stored right first and evaluated in that order.
    const std::optional<double> first = OperandValue(*args_[0], values);
    if (n == 1) return Unary(function_type_, first);
    const std::optional<double> second = OperandValue(*args_[1], values);
    return Binary(function_type_, second, first);
  }

  int type_ = 4;
  FunctionType function_type_;
  bool substituted_ = false;
  ArgList args_;
};

}  // namespace orbitra::from_proto
