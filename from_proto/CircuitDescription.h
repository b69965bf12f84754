#pragma once

// The circuit-description model: gate parameters as expressions, the
// instruction tree and symbol substitution.
//
//   using namespace orbitra::from_proto;
//   auto theta = std::make_shared<Symbol>("theta");
//   auto rx = std::make_shared<Gate>();
//   rx->type = Gate::RX;
//   rx->params = {theta};
//   auto bound = Operation::Of(rx)->Substitute({theta}, {std::make_shared<ArgValue>(0.25)});
//   // bound->gate->params == {ArgValue 0.25}, ready for GateFactory::CreateGate.
//
// Depth: expressions nested deeper than ArgFunction::kMaxDepth (1000)
// function levels raise exceptions::Simulator when evaluated or bound;
// chains of Control/Parallel/Inverse/Power of any length substitute and are
// destroyed without recursion, as are expressions of any depth.

#include "from_proto/Arg.h"
#include "from_proto/Gate.h"
#include "from_proto/GetBits.h"
#include "from_proto/Operation.h"
#include "from_proto/Tokens.h"
