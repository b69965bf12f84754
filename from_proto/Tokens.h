#pragma once

#include <string>
#include <unordered_map>

namespace orbitra::from_openqasm {

// Token kinds of an OpenQASM reader. The numbering is fixed because circuit
// descriptions produced elsewhere carry these codes; only the kinds the
// expression tables refer to are named.
struct Token {
  enum TokenType : int {
    INCLUDE = 0,
    OPENQASM = 1,
    CREG = 2,
    QREG = 3,
    TIMES = 10,
    PLUS = 11,
    MINUS = 12,
    DIVIDE = 13,
    POWER = 14,
    SQRT = 15,
    SIN = 16,
    COS = 17,
    TAN = 18,
    EXP = 19,
    LN = 20,
    NEGATE = 21,
    BARRIER = 32,
    RESET = 33,
    MEASURE = 34,
    U = 35,
    CX = 36,
    GATE = 38,
    IF = 39,
    PI = 40,
    OPAQUE = 41,
    ORACLE = 42,
    ANCILLA = 43,
  };

  // Reserved words, matched exactly (case-sensitive).
  static inline const std::unordered_map<std::string, TokenType> keyword_map_{
      {"include", INCLUDE}, {"OPENQASM", OPENQASM},
      {"creg", CREG},       {"qreg", QREG},
      {"sqrt", SQRT},       {"sin", SIN},
      {"cos", COS},         {"tan", TAN},
      {"exp", EXP},         {"ln", LN},
      {"barrier", BARRIER}, {"reset", RESET},
      {"measure", MEASURE}, {"U", U},
      {"CX", CX},           {"gate", GATE},
      {"if", IF},           {"pi", PI},
      {"opaque", OPAQUE},   {"oracle", ORACLE},
      {"ancilla", ANCILLA},
  };
};

}  // namespace orbitra::from_openqasm
