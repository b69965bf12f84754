#pragma once

// Short builders for argument expressions in tests.

#include <memory>
#include <string>
#include <utility>

#include "from_proto/Arg.h"

namespace testing_support {

using orbitra::from_proto::Arg;
using orbitra::from_proto::ArgFunction;
using orbitra::from_proto::ArgList;
using orbitra::from_proto::ArgValue;
using orbitra::from_proto::Symbol;

inline std::shared_ptr<Arg> D(double v) {
  return std::make_shared<ArgValue>(v);
}
inline std::shared_ptr<Arg> I(long v) {
  return std::make_shared<ArgValue>(v);
}
inline std::shared_ptr<Symbol> Sym(const std::string& n) {
  return std::make_shared<Symbol>(n);
}
// Binary functions store the right operand first.
inline std::shared_ptr<ArgFunction> Bin(ArgFunction::FunctionType f, std::shared_ptr<Arg> l, std::shared_ptr<Arg> r) {
  // Bin(SUB, 5, 2) stores [2, 5], so callers pass operands in reading order.
  return std::make_shared<ArgFunction>(f, ArgList{std::move(r), std::move(l)});
}
inline std::shared_ptr<ArgFunction> Un(ArgFunction::FunctionType f, std::shared_ptr<Arg> x) {
  return std::make_shared<ArgFunction>(f, ArgList{std::move(x)});
}

}  // namespace testing_support
