/*
 * Tests the gate factory that turns a gate type and an argument list into a shared gate object. It
 * covers the text key built from type and arguments, the bounded cache on that key with
 * least-recently-used eviction, and the errors raised for bad arguments, counts or types. It also
 * checks that each type constructs the expected class with its arguments in order. Behaviour is
 * compared by applying gates to one fixed random 3-qubit state through Applied. A final test binds
 * a symbolic circuit with values and runs it through the factory against directly built gates.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "backend/ParamsToArgs.h"
#include "from_proto/CircuitDescription.h"
#include "gates/GateFactory.h"
#include "gates/Gates.h"
#include "impl/state/StateVector.h"
#include "reference/DenseReference.h"

namespace {

using namespace orbitra;
using from_proto::ArgList;
using G = from_proto::Gate;
constexpr Backend kCpu = Backend::CPU;
using Factory = GateFactory<double, kCpu>;
using GatePtr = Factory::GatePtr;

std::shared_ptr<from_proto::Arg> D(double v) {
  return std::make_shared<from_proto::ArgValue>(v);
}
std::shared_ptr<from_proto::Arg> I(long v) {
  return std::make_shared<from_proto::ArgValue>(v);
}

// Registers every type value from 0 to 48; values outside that range are registered separately
// where a test needs them.
Factory Registered(std::size_t capacity = Factory::kDefaultCapacity) {
  Factory f(capacity);
  for (int t = 0; t <= 48; ++t) f.RegisterGate(static_cast<G::GateType>(t));
  return f;
}

void Load(StateVector<double, kCpu>& sv, const reference::State& s) {
  // log2 of the size gives the qubit count, so the size must be a power of two; amplitude i goes
  // to block i >> 2, lane i & 3.
  sv.Resize(static_cast<std::size_t>(std::log2(s.size())));
  for (std::size_t i = 0; i < s.size(); ++i) {
    sv.data_[i >> 2].re[i & 3] = s[i].real();
    sv.data_[i >> 2].im[i & 3] = s[i].imag();
  }
}

// Unlike the application tests' Read, padding lanes are not inspected here.
reference::State Read(const StateVector<double, kCpu>& sv) {
  reference::State s(sv.dim_);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = {sv.data_[i >> 2].re[i & 3], sv.data_[i >> 2].im[i & 3]};
  return s;
}

double MaxDiff(const reference::State& a, const reference::State& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// The state after applying g to qubits (q0, q1) of a fixed random 3-qubit state.
reference::State Applied(BaseOperationAbstract<double, kCpu>& g, std::size_t q0 = 2, std::size_t q1 = 0) {
  // The generator is reseeded with 7 on every call, so each call starts from the same state and
  // two gates can be compared through separate calls. The default qubits (2, 0) are the two ends
  // of the register.
  std::mt19937_64 rng(7);
  StateVector<double, kCpu> sv;
  Load(sv, reference::RandomState(3, rng));
  ApplyParameters<double, kCpu> p(sv, q0, q1);
  g.Apply(p);
  return Read(sv);
}

TEST(GateFactoryKey, Layout) {
  // Keys join the type's numeric value and each argument with underscores. Integer arguments print
  // as integers and doubles without trailing zeros, so 1.0 appears as "1" and -3.25 is unchanged.
  EXPECT_EQ(Factory::GenerateKey(G::X, {}), "1");
  EXPECT_EQ(Factory::GenerateKey(G::RX, {D(0.5)}), "12_0.5");
  EXPECT_EQ(Factory::GenerateKey(G::U3, {D(1), D(2), D(-3.25)}), "18_1_2_-3.25");
  EXPECT_EQ(Factory::GenerateKey(G::CP, {I(2)}), "33_2");
  EXPECT_EQ(Factory::GenerateKey(G::CP, {I(-2)}), "33_-2");
}

TEST(GateFactoryKey, DoublesRoundTripExactly) {
  std::mt19937_64 rng(2024);
  std::uniform_int_distribution<std::uint64_t> bits;
  // Hand-picked edge values (both zeros, a tiny and a huge magnitude, a repeating fraction) are
  // followed by random bit patterns until there are 2000; non-finite patterns are skipped.
  std::vector<double> values = {0.0, -0.0, 1e-7, 0.5000001, 5e-324, std::numeric_limits<double>::max(), -1.0 / 3};
  while (values.size() < 2000) {
    const double d = std::bit_cast<double>(bits(rng));
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) {
    const std::string key = Factory::GenerateKey(G::RX, {D(d)});
    ASSERT_EQ(key.rfind("12_", 0), 0u);
    double back = 0;
    // The text after the three-character prefix must parse completely and give back the same bit
    // pattern, so -0.0 keeps its sign and no digit may be lost.
    const auto r = std::from_chars(key.data() + 3, key.data() + key.size(), back);
    ASSERT_EQ(r.ptr, key.data() + key.size()) << key;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << key;
  }
}

TEST(GateFactoryCache, SameValuesShareOneGate) {
  Factory f = Registered();
  const GatePtr a = f.CreateGate(G::RX, {D(0.5)});
  // The same type and value give back the very same pointer from the cache.
  EXPECT_EQ(f.CreateGate(G::RX, {D(0.5)}), a);
  // Angles that differ only past the sixth decimal are different gates.
  const GatePtr b = f.CreateGate(G::RX, {D(0.5000001)});
  EXPECT_NE(b, a);
  EXPECT_NE(f.CreateGate(G::RX, {D(0.500001)}), a);
  const GatePtr tiny = f.CreateGate(G::RX, {D(1e-7)});
  const GatePtr zero = f.CreateGate(G::RX, {D(0.0)});
  EXPECT_NE(tiny, zero);
  // Distinct keys must also behave differently: RX(1e-7) and RX(0) applied to the same state must
  // differ by more than 1e-8.
  EXPECT_GT(MaxDiff(Applied(*tiny), Applied(*zero)), 1e-8);
  EXPECT_GT(MaxDiff(Applied(*a), Applied(*b)), 1e-8);
  // Same value, other type: another gate.
  EXPECT_NE(f.CreateGate(G::RY, {D(0.5)}), a);
  // Extra arguments of a fixed gate are ignored but keyed.
  const GatePtr x = f.CreateGate(G::X, {});
  const GatePtr x1 = f.CreateGate(G::X, {D(1.0)});
  EXPECT_NE(x, x1);
  // The extra argument changes the key, but the factory still builds a plain X.
  EXPECT_EQ(typeid(*x1), typeid(GateX<double, kCpu>));
}

TEST(GateFactoryCache, LeastRecentlyUsedIsEvicted) {
  // With capacity 3, looking up a after a, b, c makes b the least recent, so inserting d evicts b.
  // The later hits on a, c and d leave a least recent, so recreating b evicts a.
  Factory f = Registered(3);
  const GatePtr a = f.CreateGate(G::RZ, {D(1)});
  const GatePtr b = f.CreateGate(G::RZ, {D(2)});
  const GatePtr c = f.CreateGate(G::RZ, {D(3)});
  EXPECT_EQ(f.CreateGate(G::RZ, {D(1)}), a);  // a is now the most recent
  const GatePtr d = f.CreateGate(G::RZ, {D(4)});
  EXPECT_EQ(f.CacheSize(), 3u);
  EXPECT_EQ(f.CreateGate(G::RZ, {D(1)}), a);
  EXPECT_EQ(f.CreateGate(G::RZ, {D(3)}), c);
  EXPECT_EQ(f.CreateGate(G::RZ, {D(4)}), d);
  // b was evicted: a new gate is built, and the old one still works for its holder.
  const GatePtr b2 = f.CreateGate(G::RZ, {D(2)});
  EXPECT_NE(b2, b);
  EXPECT_EQ(f.CacheSize(), 3u);
  // The evicted gate still acts exactly like its replacement; the shared pointer keeps it alive
  // for its holder.
  EXPECT_LT(MaxDiff(Applied(*b), Applied(*b2)), 1e-15);

  // A long parameter sweep stays within the bound and keeps in-use gates valid.
  std::vector<GatePtr> held;
  // 50 distinct angles pass through a cache of 3 while every pointer stays held. held[0], long
  // since evicted, must match a freshly built RX(0).
  for (int i = 0; i < 50; ++i) held.push_back(f.CreateGate(G::RX, {D(0.01 * i)}));
  EXPECT_EQ(f.CacheSize(), 3u);
  EXPECT_LT(MaxDiff(Applied(*held[0]), Applied(*f.CreateGate(G::RX, {D(0.0)}))), 1e-15);
}

TEST(GateFactoryCache, CapacityZeroCachesNothing) {
  Factory f = Registered(0);
  // With capacity 0 every call builds a new gate and the size stays 0; a default-constructed
  // factory reports capacity 4096.
  const GatePtr a = f.CreateGate(G::H, {});
  EXPECT_NE(f.CreateGate(G::H, {}), a);
  EXPECT_EQ(f.CacheSize(), 0u);
  EXPECT_EQ(Factory().Capacity(), 4096u);
}

TEST(GateFactoryCache, ReRegisteringKeepsCachedGates) {
  // Registering an already registered type leaves its cached gate in place.
  Factory f;
  f.RegisterGate(G::H);
  const GatePtr h = f.CreateGate(G::H, {});
  f.RegisterGate(G::H);
  EXPECT_EQ(f.CreateGate(G::H, {}), h);
}

void ExpectFactoryError(const std::function<void()>& call, const std::string& where, const std::string& context) {
  // Passes only if call throws exceptions::GateFactory with the given where() and a context equal
  // to context. Returning normally adds a failure, and other exception types are not caught here.
  try {
    call();
    ADD_FAILURE() << context << ": nothing raised";
  } catch (const exceptions::GateFactory& e) {
    EXPECT_EQ(e.where(), where) << context;
    ASSERT_TRUE(e.context().has_value());
    EXPECT_EQ(*e.context(), context);
  }
}

// A host's doubles (floats in the fp32 build) go to the factory unwrapped:
// they must find the gates their ArgValues made, build the same gates, and
// fail as those would.
TEST(GateFactoryHostParameters, ShareTheArgumentRoute) {
  Factory f = Registered();
  const GatePtr rx = f.CreateGate(G::RX, {D(0.5000001)});
  // A host double must give the same key as the ArgValue built from it, so both calls return one
  // cached gate.
  EXPECT_EQ(f.CreateGate(G::RX, paramsToArgs(std::vector<double>{0.5000001})), rx);
  // Widening keeps the float's value, which differs from the double 0.1, so the ArgValue is built
  // from the widened value to match.
  const GatePtr widened = f.CreateGate(G::RX, {D(static_cast<double>(0.1f))});
  EXPECT_EQ(f.CreateGate(G::RX, paramsToArgs(std::vector<float>{0.1f})), widened);

  const std::vector<double> u3 = {1, 2, -3.25};
  // Uses the vector<double> overload of CreateGate directly.
  const GatePtr built = f.CreateGate(G::U3, u3);
  EXPECT_EQ(f.CreateGate(G::U3, {D(1), D(2), D(-3.25)}), built);
  Factory uncached(0);
  uncached.RegisterGate(G::U3);
  // The cached gate and one from an uncached factory must act identically, with zero difference.
  EXPECT_EQ(MaxDiff(Applied(*built), Applied(*uncached.CreateGate(G::U3, {D(1), D(2), D(-3.25)}))), 0.0);

  const std::size_t cached = f.CacheSize();
  // An empty parameter vector fails in ConstructGate, after the key is built; an unregistered
  // factory fails earlier, in CreateGate. Neither failure may add to the cache.
  ExpectFactoryError([&] { f.CreateGate(G::RX, std::vector<double>{}); }, "ConstructGate",
                     "Invalid number of arguments in gate RX= 0");
  ExpectFactoryError([&] { Factory().CreateGate(G::RX, u3); }, "CreateGate", "Gate type not registered in factory");
  EXPECT_EQ(f.CacheSize(), cached);
}

TEST(GateFactoryErrors, ArgumentsThatAreNotLiterals) {
  Factory f;  // nothing registered: the key is checked first
  const std::vector<ArgList> bad = {
      {std::make_shared<from_proto::Symbol>("a")},
      {D(1), std::make_shared<from_proto::ArgFunction>(from_proto::ArgFunction::NEG, ArgList{D(1)})},
      {std::make_shared<from_proto::Irrational>(0)},
      {nullptr},
  };
  // A symbol, a function, an irrational or a null pointer each fails in GenerateKey; the second
  // list shows one bad entry after a good one is enough.
  for (const auto& args : bad)
    ExpectFactoryError([&] { f.CreateGate(G::ISWAP, args); }, "GenerateKey", "Invalid type of argument");
  // An empty list keys without trouble and then fails on the missing registration.
  ExpectFactoryError([&] { f.CreateGate(G::ISWAP, {}); }, "CreateGate", "Gate type not registered in factory");
  EXPECT_EQ(f.CacheSize(), 0u);
}

TEST(GateFactoryErrors, WrongArgumentCounts) {
  struct Case {
    G::GateType type;
    std::size_t count;
    std::string context;
  };
  // Contexts are compared verbatim, spacing included; CU reports itself as U, and the R and U2
  // messages carry no count.
  const std::vector<Case> cases = {
      {G::U, 2, "Invalid number of arguments in gate U = 2"},
      {G::U, 5, "Invalid number of arguments in gate U = 5"},
      {G::CU, 0, "Invalid number of arguments in gate U = 0"},
      {G::P, 2, "Invalid number of arguments in gate P = 2"},
      {G::RX, 0, "Invalid number of arguments in gate RX= 0"},
      {G::RY, 2, "Invalid number of arguments in gate RY = 2"},
      {G::RZ, 0, "Invalid number of arguments in gate RZ = 0"},
      {G::R, 1, "Invalid number of arguments in gate R"},
      {G::U1, 3, "Invalid number of arguments in gate U1 = 3"},
      {G::U2, 1, "Invalid number of arguments in gate U2"},
      {G::U3, 4, "Invalid number of arguments in gate U3 = 4"},
      {G::RXX, 0, "Invalid number of arguments in gate RXX= 0"},
      {G::RYY, 2, "Invalid number of arguments in gate RYY= 2"},
      {G::RZZ, 0, "Invalid number of arguments in gate RZZ= 0"},
      {G::RZX, 3, "Invalid number of arguments in gate RZX= 3"},
      {G::XXPLUSYY, 1, "Invalid number of arguments in gate XXPlusYY= 1"},
      {G::CP, 0, "Invalid number of arguments in gate CP= 0"},
      {G::CR, 3, "Invalid number of arguments in gate CR= 3"},
      {G::CRX, 2, "Invalid number of arguments in gate CRX= 2"},
      {G::CRY, 0, "Invalid number of arguments in gate CRY= 0"},
      {G::CRZ, 2, "Invalid number of arguments in gate CRZ= 2"},
      {G::RNZ, 0, "Invalid number of arguments in gate RNZ= 0"},
  };
  Factory f = Registered();
  for (const auto& c : cases) {
    // Every argument is the literal 0.25, so only the count is wrong.
    const ArgList args(c.count, D(0.25));
    ExpectFactoryError([&] { f.CreateGate(c.type, args); }, "ConstructGate", c.context);
  }
  EXPECT_EQ(f.CacheSize(), 0u);
}

TEST(GateFactoryErrors, TypesWithoutAGate) {
  Factory f = Registered();
  // These values, plus 49 past the registered range and -1, can be registered, but the factory
  // reports each as unknown or unhandled on construction.
  for (int t : {9, 20, 21, 22, 28, 38, 39, 45, 47, 49, -1}) {
    f.RegisterGate(static_cast<G::GateType>(t));
    for (int attempt = 0; attempt < 2; ++attempt)  // nothing is cached on failure
      ExpectFactoryError([&] { f.CreateGate(static_cast<G::GateType>(t), {}); }, "ConstructGate",
                         "Unknown or unhandled gate type");
  }
  EXPECT_EQ(f.CacheSize(), 0u);
}

// Each type builds its class with the arguments in order; checked against the
// class built directly, on a state where argument order matters.
TEST(GateFactoryConstruct, EveryTypeBuildsItsGate) {
  using GP = GatePtr;
  struct Case {
    G::GateType type;
    ArgList args;
    const std::type_info& cls;
    std::function<GP()> direct;
  };
// Builds a Case from a type, its arguments, the class template expected, and constructor arguments
// for building that class directly; parenthesised ArgList arguments keep their inner commas from
// splitting the macro's parameters.
#define VORN_CASE(type, args, Cls, ...)                                                                        \
  Case {                                                                                                       \
    type, args, typeid(Cls<double, kCpu>), [] { return GP(std::make_shared<Cls<double, kCpu>>(__VA_ARGS__)); } \
  }
  // The P case passes an integer argument, which must build the same gate as the double 2.0.
  const std::vector<Case> cases = {
      VORN_CASE(G::ID, {}, GateID),
      VORN_CASE(G::X, {}, GateX),
      VORN_CASE(G::Y, {}, GateY),
      VORN_CASE(G::Z, {}, GateZ),
      VORN_CASE(G::H, {}, GateH),
      VORN_CASE(G::HXY, {}, GateHXY),
      VORN_CASE(G::HYZ, {}, GateHYZ),
      VORN_CASE(G::S, {}, GateS),
      VORN_CASE(G::T, {}, GateT),
      VORN_CASE(G::SDG, {}, GateSDG),
      VORN_CASE(G::TDG, {}, GateTDG),
      VORN_CASE(G::SX, {}, GateSX),
      VORN_CASE(G::SWAP, {}, GateSWAP),
      VORN_CASE(G::CX, {}, GateCX),
      VORN_CASE(G::CZ, {}, GateCZ),
      VORN_CASE(G::CY, {}, GateCY),
      VORN_CASE(G::CH, {}, GateCH),
      VORN_CASE(G::CS, {}, GateCS),
      VORN_CASE(G::CT, {}, GateCT),
      VORN_CASE(G::U, (ArgList{D(0.3), D(0.7), D(1.1), D(0.2)}), GateU, 0.3, 0.7, 1.1, 0.2),
      VORN_CASE(G::P, {I(2)}, GateP, 2.0),
      VORN_CASE(G::RX, {D(0.4)}, GateRX, 0.4),
      VORN_CASE(G::RY, {D(0.4)}, GateRY, 0.4),
      VORN_CASE(G::RZ, {D(0.4)}, GateRZ, 0.4),
      VORN_CASE(G::R, (ArgList{D(0.4), D(1.3)}), GateR, 0.4, 1.3),
      VORN_CASE(G::U1, {D(0.9)}, GateU1, 0.9),
      VORN_CASE(G::U2, (ArgList{D(0.4), D(1.3)}), GateU2, 0.4, 1.3),
      VORN_CASE(G::U3, (ArgList{D(0.3), D(0.7), D(1.1)}), GateU3, 0.3, 0.7, 1.1),
      VORN_CASE(G::RXX, {D(0.4)}, GateRXX, 0.4),
      VORN_CASE(G::RYY, {D(0.4)}, GateRYY, 0.4),
      VORN_CASE(G::RZZ, {D(0.4)}, GateRZZ, 0.4),
      VORN_CASE(G::RZX, {D(0.4)}, GateRZX, 0.4),
      VORN_CASE(G::XXPLUSYY, (ArgList{D(0.4), D(1.3)}), GateXXplusYY, 0.4, 1.3),
      VORN_CASE(G::CP, {D(0.9)}, GateCP, 0.9),
      VORN_CASE(G::CR, (ArgList{D(0.4), D(1.3)}), GateCR, 0.4, 1.3),
      VORN_CASE(G::CU, (ArgList{D(0.3), D(0.7), D(1.1), D(0.2)}), GateCU, 0.3, 0.7, 1.1, 0.2),
      VORN_CASE(G::CRX, {D(0.4)}, GateCRX, 0.4),
      VORN_CASE(G::CRY, {D(0.4)}, GateCRY, 0.4),
      VORN_CASE(G::CRZ, {D(0.4)}, GateCRZ, 0.4),
      VORN_CASE(G::RNZ, {D(0.4)}, GateRNZ, 0.4),
  };
#undef VORN_CASE
  Factory f = Registered();
  for (const auto& c : cases) {
    // Each gate must be exactly the expected class and, applied on qubits (2, 0), must match the
    // directly built one within 1e-15.
    const GP g = f.CreateGate(c.type, c.args);
    const auto& ref = *g;
    EXPECT_EQ(typeid(ref), c.cls) << "type " << c.type;
    EXPECT_LT(MaxDiff(Applied(*g), Applied(*c.direct())), 1e-15) << "type " << c.type;
  }
}

TEST(GateFactoryConstruct, ThreeArgumentUHasNoGlobalPhase) {
  Factory f = Registered();
  const ArgList three = {D(0.3), D(0.7), D(1.1)};
  GateU3<double, kCpu> u3(0.3, 0.7, 1.1);
  // Given three arguments, U must act as U3 and CU as CU3.
  EXPECT_LT(MaxDiff(Applied(*f.CreateGate(G::U, three)), Applied(u3)), 1e-15);
  GateCU3<double, kCpu> cu3(0.3, 0.7, 1.1);
  EXPECT_LT(MaxDiff(Applied(*f.CreateGate(G::CU, three)), Applied(cu3)), 1e-15);
}

// A parameterised circuit bound with values and built through the factory acts
// like the same gates constructed with the bound angles.
TEST(GateFactoryRoundTrip, SubstitutedCircuitMatchesDirectGates) {
  using namespace from_proto;
  using F = ArgFunction::FunctionType;
  const auto a = std::make_shared<Symbol>("a");
  const auto b = std::make_shared<Symbol>("b");
  auto gate = [](G::GateType t, ArgList params) {
    auto g = std::make_shared<Gate>();
    g->type = t;
    g->params = std::move(params);
    return Operation::Of(g);
  };
  // Binary operands are stored right first: {R, L}.
  const auto two_a = std::make_shared<ArgFunction>(F::MUL, ArgList{std::make_shared<Symbol>("a"), I(2)});
  // With the right-first order this is Irrational(0) divided by a; the expected list pairs it with
  // pi / va.
  const auto pi_over_a = std::make_shared<ArgFunction>(F::DIV, ArgList{a, std::make_shared<Irrational>(0)});
  struct Step {
    std::shared_ptr<Operation> op;
    std::size_t q0, q1;
  };
  const std::vector<Step> circuit = {
      {gate(G::RX, {a}), 0, 0},
      {gate(G::U3, {b, std::make_shared<ArgFunction>(F::NEG, ArgList{b}), a}), 1, 0},  // position 1 takes values[1]
      {gate(G::CRX, {two_a}), 2, 1},  // a function at position 0 takes values[0]
      {gate(G::RZZ, {pi_over_a}), 0, 2},
      {gate(G::U, {a, b, D(0.25), std::make_shared<Irrational>(1)}), 2, 0},
      {gate(G::H, {}), 1, 0},
  };
  const double va = 0.7, vb = -1.9;
  const SymbolList symbols = {a, b};
  const ArgList values = {D(va), D(vb)};

  std::mt19937_64 rng(11);
  const reference::State start = reference::RandomState(3, rng);
  Factory f = Registered();
  StateVector<double, kCpu> via_factory, direct;
  Load(via_factory, start);
  Load(direct, start);
  for (const auto& s : circuit) {
    // Each step is bound and then created and applied at once, in circuit order; the bound
    // parameters must be plain literals for the factory to key them.
    const auto bound = s.op->Substitute(symbols, values);
    ApplyParameters<double, kCpu> p(via_factory, s.q0, s.q1);
    f.CreateGate(bound->gate->type, bound->gate->params)->Apply(p);
  }
  // pi and e to double precision, the values the expected gates use in place of the irrational
  // arguments.
  const double pi = 3.141592653589793, e = 2.718281828459045;
  std::vector<std::pair<GatePtr, std::pair<std::size_t, std::size_t>>> expected = {
      {std::make_shared<GateRX<double, kCpu>>(va), {0, 0}},
      {std::make_shared<GateU3<double, kCpu>>(vb, -vb, va), {1, 0}},
      {std::make_shared<GateCRX<double, kCpu>>(2 * va), {2, 1}},
      {std::make_shared<GateRZZ<double, kCpu>>(pi / va), {0, 2}},
      {std::make_shared<GateU<double, kCpu>>(va, vb, 0.25, e), {2, 0}},
      {std::make_shared<GateH<double, kCpu>>(), {1, 0}},
  };
  for (auto& [g, q] : expected) {
    ApplyParameters<double, kCpu> p(direct, q.first, q.second);
    g->Apply(p);
  }
  // The tolerance allows for bound expressions being evaluated differently from the direct
  // arithmetic.
  EXPECT_LT(MaxDiff(Read(via_factory), Read(direct)), 1e-14);
  EXPECT_GT(MaxDiff(Read(via_factory), start), 0.1);  // the circuit did something
}

}  // namespace
