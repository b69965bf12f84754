#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "from_proto/CircuitDescription.h"
#include "testing/ArgBuilders.h"
#include "testing/ExpectSimulator.h"

// Trees far deeper than any program writes: evaluation refuses them with an
// error, substitution and destruction handle any depth. Every call that may
// recurse runs on a 1 MiB thread stack, so the depth limit is checked against
// a small stack, not just the main thread's.

namespace {

using namespace orbitra::from_proto;
using F = ArgFunction::FunctionType;
using testing_support::Bin;
using testing_support::D;
using testing_support::ExpectSimulator;
using testing_support::Sym;
using testing_support::Un;

constexpr std::size_t kLimit = ArgFunction::kMaxDepth;
const std::string kTooDeep = "Function can't be evaluated: expressions nested deeper than " + std::to_string(kLimit) +
                             " levels are not supported.";

// Runs f on a thread with a 1 MiB stack; rethrows what f threw.
void OnSmallStack(const std::function<void()>& f) {
  struct Job {
    const std::function<void()>* f;
    std::exception_ptr error;
  } job{&f, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 20), 0);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          (*j->f)();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

// depth nested ADD nodes, each adding leaf() to the one below: x + x + ... + x.
std::shared_ptr<ArgFunction> SumChain(std::size_t depth, const std::function<std::shared_ptr<Arg>()>& leaf) {
  std::shared_ptr<ArgFunction> f = Bin(F::ADD, leaf(), leaf());
  for (std::size_t i = 1; i < depth; ++i) f = Bin(F::ADD, f, leaf());
  return f;
}

// depth nested NEG nodes over 1.
std::shared_ptr<ArgFunction> NegChain(std::size_t depth) {
  std::shared_ptr<ArgFunction> f = Un(F::NEG, D(1));
  for (std::size_t i = 1; i < depth; ++i) f = Un(F::NEG, f);
  return f;
}

TEST(DeepExpressions, AtTheLimitEvaluateOneBeyondRaise) {
  const auto values = [] { return D(1); };
  const auto symbols = [] { return Sym("x"); };
  OnSmallStack([&] {
    // depth ADDs over depth + 1 leaves.
    EXPECT_EQ(SumChain(kLimit, values)->Evaluate().value(), kLimit + 1.0);
    EXPECT_EQ(SumChain(kLimit, symbols)->EvaluateP({D(0.5)}).value(), (kLimit + 1.0) * 0.5);
    EXPECT_EQ(NegChain(kLimit)->Evaluate().value(), kLimit % 2 == 0 ? 1.0 : -1.0);
    const auto over = SumChain(kLimit + 1, values);
    ExpectSimulator([&] { (void)over->Evaluate(); }, "ArgFunction", kTooDeep, "Evaluate");
    ExpectSimulator([&] { (void)SumChain(kLimit + 1, symbols)->EvaluateP({D(0.5)}); }, "ArgFunction", kTooDeep,
                    "EvaluateP");
    ExpectSimulator([] { (void)NegChain(kLimit + 1)->Evaluate(); }, "ArgFunction", kTooDeep, "unary");
    // The count unwinds with the error: the limit is still there to use.
    EXPECT_EQ(SumChain(kLimit, values)->Evaluate().value(), kLimit + 1.0);
  });
}

TEST(DeepExpressions, FarBeyondTheLimitRaiseInsteadOfOverflowing) {
  const auto deep = SumChain(30000, [] { return Sym("x"); });
  OnSmallStack([&] {
    ExpectSimulator([&] { (void)deep->Evaluate(); }, "ArgFunction", kTooDeep, "Evaluate");
    ExpectSimulator([&] { (void)deep->EvaluateP({D(1)}); }, "ArgFunction", kTooDeep, "EvaluateP");
  });
}

// Substitution evaluates gate and call parameters: the same limit holds there,
// below a chain of wrappers far longer than the stack could recurse through.
TEST(DeepExpressions, SubstitutionBindsToTheLimit) {
  const auto wrapped = [](std::shared_ptr<Operation> op) {
    for (int i = 0; i < 100000; ++i) {
      auto c = std::make_shared<Control>();
      c->operation = std::move(op);
      op = Operation::Of(c);
    }
    return op;
  };
  const auto gate_with = [&](std::shared_ptr<Arg> param) {
    auto g = std::make_shared<Gate>();
    g->type = Gate::RX;
    g->params = {std::move(param)};
    return wrapped(Operation::Of(g));
  };
  const auto call_with = [&](std::shared_ptr<Arg> arg) {
    auto c = std::make_shared<GateCall>();
    c->definition = std::make_shared<GateDefinition>();
    c->args = {std::move(arg)};
    return wrapped(Operation::Of(c));
  };
  const auto leaf_value = [](std::shared_ptr<Operation> op) {
    while (op->kind == Operation::kControl) op = op->control->operation;
    const ArgList& params = op->kind == Operation::kGate ? op->gate->params : op->gate_call->args;
    return params.at(0)->Evaluate().value();
  };
  const auto x = [] { return Sym("x"); };
  const ArgList values = {D(0.25)};
  OnSmallStack([&] {
    EXPECT_EQ(leaf_value(gate_with(SumChain(kLimit, x))->Substitute({}, values)), (kLimit + 1.0) * 0.25);
    EXPECT_EQ(leaf_value(call_with(SumChain(kLimit, x))->Substitute({}, values)), (kLimit + 1.0) * 0.25);
    ExpectSimulator([&] { (void)gate_with(SumChain(kLimit + 1, x))->Substitute({}, values); }, "ArgFunction", kTooDeep,
                    "gate");
    ExpectSimulator([&] { (void)call_with(SumChain(kLimit + 1, x))->Substitute({}, values); }, "ArgFunction", kTooDeep,
                    "call");
  });
}

// One million wrappers of every kind over one gate: substituted with every
// level copied, and both trees destroyed on the small stack.
TEST(DeepOperations, MillionLevelChainSubstitutesAndDestroys) {
  constexpr int kDepth = 1000000;
  auto g = std::make_shared<Gate>();
  g->type = Gate::RZ;
  g->params = {Sym("a")};
  auto op = Operation::Of(g);
  for (int i = 0; i < kDepth; ++i) {
    switch (i % 4) {
      case 0: {
        auto w = std::make_shared<Control>();
        w->operation = std::move(op);
        w->count = static_cast<std::uint64_t>(i);
        op = Operation::Of(w);
        break;
      }
      case 1: {
        auto w = std::make_shared<Parallel>();
        w->operation = std::move(op);
        w->copies = static_cast<std::uint64_t>(i);
        op = Operation::Of(w);
        break;
      }
      case 2: {
        auto w = std::make_shared<Inverse>();
        w->operation = std::move(op);
        w->compiled = 7;
        op = Operation::Of(w);
        break;
      }
      default: {
        auto w = std::make_shared<Power>();
        w->operation = std::move(op);
        w->exponent = i;
        op = Operation::Of(w);
        break;
      }
    }
  }
  OnSmallStack([&] {
    std::shared_ptr<Operation> out = op->Substitute({Sym("a")}, {D(0.5)});
    // Walk both down together: same kinds, fields copied (Inverse's reset).
    const Operation* src = op.get();
    const Operation* dst = out.get();
    for (int level = kDepth - 1; level >= 0; --level) {
      ASSERT_EQ(dst->kind, src->kind) << level;
      switch (src->kind) {
        case Operation::kControl:
          ASSERT_EQ(dst->control->count, src->control->count);
          src = src->control->operation.get(), dst = dst->control->operation.get();
          break;
        case Operation::kParallel:
          ASSERT_EQ(dst->parallel->copies, src->parallel->copies);
          src = src->parallel->operation.get(), dst = dst->parallel->operation.get();
          break;
        case Operation::kInverse:
          ASSERT_EQ(dst->inverse->compiled, 0u);
          src = src->inverse->operation.get(), dst = dst->inverse->operation.get();
          break;
        default:
          ASSERT_EQ(dst->power->exponent, src->power->exponent);
          src = src->power->operation.get(), dst = dst->power->operation.get();
          break;
      }
    }
    ASSERT_EQ(dst->kind, Operation::kGate);
    EXPECT_EQ(dst->gate->params.at(0)->Evaluate().value(), 0.5);
    out.reset();
    op.reset();
  });
}

TEST(DeepOperations, MillionDefinitionsDeepDestroy) {
  std::shared_ptr<Operation> op = Operation::Of(std::make_shared<Gate>());
  for (int i = 0; i < 1000000; ++i) {
    auto def = std::make_shared<GateDefinition>();
    def->body = {std::move(op)};
    auto call = std::make_shared<GateCall>();
    call->definition = std::move(def);
    op = Operation::Of(call);
  }
  OnSmallStack([&] { op.reset(); });
}

TEST(DeepExpressions, MillionLevelChainsDestroy) {
  std::shared_ptr<Arg> sum = D(0);
  for (int i = 0; i < 1000000; ++i) sum = Bin(F::ADD, sum, D(1));
  // A parameter tree held by a gate goes with the gate.
  auto g = std::make_shared<Gate>();
  g->params = {SumChain(1000000, [] { return D(1); })};
  OnSmallStack([&] {
    sum.reset();
    g.reset();
  });
}

// Releasing one owner must leave a shared part whole for the other.
TEST(DeepTrees, SharedPartsOutliveOneOwner) {
  const auto x = [] { return D(1); };
  std::shared_ptr<ArgFunction> shared = SumChain(500, x);
  std::shared_ptr<Arg> a = shared;
  for (int i = 0; i < 1000; ++i) a = Bin(F::ADD, a, D(1));
  std::shared_ptr<Arg> b = Un(F::NEG, shared);
  shared.reset();
  a.reset();
  EXPECT_EQ(b->Evaluate().value(), -501.0);

  auto g = std::make_shared<Gate>();
  g->params = {D(3)};
  auto inner = std::make_shared<Inverse>();
  inner->operation = Operation::Of(g);
  std::shared_ptr<Operation> mid = Operation::Of(inner);
  std::shared_ptr<Operation> top = mid;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_shared<Control>();
    c->operation = top;
    top = Operation::Of(c);
  }
  auto def = std::make_shared<GateDefinition>();
  def->body = {mid};
  auto call = std::make_shared<GateCall>();
  call->definition = def;
  std::shared_ptr<Operation> via_call = Operation::Of(call);
  mid.reset();
  top.reset();
  via_call.reset();  // def is still held here
  ASSERT_EQ(def->body.size(), 1u);
  ASSERT_EQ(def->body[0]->kind, Operation::kInverse);
  ASSERT_TRUE(def->body[0]->inverse->operation);
  EXPECT_EQ(def->body[0]->inverse->operation->gate->params.at(0)->Evaluate().value(), 3.0);
}

TEST(DeepOperations, ACycleIsRefused) {
  auto g = std::make_shared<Gate>();
  for (int length : {1, 2, 5}) {
    std::vector<std::shared_ptr<Control>> ring(static_cast<std::size_t>(length));
    for (auto& c : ring) c = std::make_shared<Control>();
    for (int i = 0; i < length; ++i)
      ring[static_cast<std::size_t>(i)]->operation = Operation::Of(ring[(i + 1) % length]);
    // Entered from a short tail.
    auto entry = std::make_shared<Inverse>();
    entry->operation = Operation::Of(ring[0]);
    ExpectSimulator([&] { (void)Operation::Of(entry)->Substitute({}, {}); }, "Substitute",
                    "Operation tree contains a cycle", std::to_string(length).c_str());
    for (auto& c : ring) c->operation.reset();  // break the ring so it can be freed
  }
}

}  // namespace
