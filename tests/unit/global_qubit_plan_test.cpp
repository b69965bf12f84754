#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "impl/plan/GlobalQubitPlan.h"
#include "reference/DenseReference.h"

namespace {

using orbitra::global_plan::CountExchanges;
using orbitra::global_plan::GateNeed;
using orbitra::global_plan::Layout;
using orbitra::global_plan::PlanGlobalSwaps;
using orbitra::global_plan::PlanToIdentity;
using orbitra::global_plan::PositionSwap;
using reference::cplx;
using reference::State;

struct Op {
  std::vector<cplx> matrix;  // over the targets, row order
  std::vector<std::size_t> targets, controls;
  bool diagonal = false;
};

GateNeed Need(const Op& op) {
  GateNeed need;
  (op.diagonal ? need.any : need.local) = op.targets;
  need.any.insert(need.any.end(), op.controls.begin(), op.controls.end());
  return need;
}

std::vector<GateNeed> Needs(const std::vector<Op>& ops) {
  std::vector<GateNeed> needs;
  for (const Op& op : ops) needs.push_back(Need(op));
  return needs;
}

std::vector<cplx> Ry(double a) {
  return {std::cos(a / 2), -std::sin(a / 2), std::sin(a / 2), std::cos(a / 2)};
}

// Dense one- and two-qubit unitaries, controlled or not, and diagonal gates
// (whose targets may stay global) of one and two qubits.
Op RandomOp(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  std::vector<std::size_t> q(n);
  std::iota(q.begin(), q.end(), std::size_t{0});
  std::shuffle(q.begin(), q.end(), rng);
  const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
  const std::size_t m = kind == 1 || kind == 4 ? 2 : 1, c = kind == 2 ? 1 + rng() % 2 : kind == 5;
  Op op;
  op.targets.assign(q.begin(), q.begin() + static_cast<long>(m));
  op.controls.assign(q.begin() + static_cast<long>(m), q.begin() + static_cast<long>(m + c));
  op.diagonal = kind >= 3;
  if (op.diagonal) {
    op.matrix.assign(m * m * 4, 0.0);
    for (std::size_t i = 0; i < 2 * m; ++i) op.matrix[i * (2 * m + 1)] = std::polar(1.0, angle(rng));
  } else {
    op.matrix = reference::RandomUnitary(std::size_t{2} << (m - 1), rng);
  }
  return op;
}

// Each layer: a rotation on every qubit, then CNOTs on (0,1), (2,3), ...,
// then on (1,2), (3,4), ... (control first).
std::vector<Op> Layered(std::size_t n, std::size_t layers, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  const std::vector<cplx> x = {0, 1, 1, 0};
  std::vector<Op> ops;
  for (std::size_t layer = 0; layer < layers; ++layer) {
    for (std::size_t q = 0; q < n; ++q) ops.push_back({Ry(angle(rng)), {q}, {}});
    for (std::size_t q = 0; q + 1 < n; q += 2) ops.push_back({x, {q + 1}, {q}});
    for (std::size_t q = 1; q + 1 < n; q += 2) ops.push_back({x, {q + 1}, {q}});
  }
  return ops;
}

State Reference(State s, const std::vector<Op>& ops) {
  for (const Op& op : ops) reference::ApplyK(s, op.matrix, op.targets, op.controls);
  return s;
}

// new[x] = old[x with bits a and b exchanged].
State SwapBits(const State& s, std::size_t a, std::size_t b) {
  State out(s.size());
  for (std::size_t x = 0; x < s.size(); ++x) {
    const std::size_t d = ((x >> a) ^ (x >> b)) & 1;
    out[x] = s[x ^ (d << a) ^ (d << b)];
  }
  return out;
}

// The flush as the ranks run it, on one vector indexed by physical
// position: the planned swaps as index-bit swaps, each gate on the positions
// its qubits hold at the time, then the way home. Checks on the way that
// every gate finds its `local` qubits local and no exchange reaches below
// min_local. Returns the state in the host's order, and the exchanges.
State Distributed(const State& in, std::size_t n, std::size_t local, std::size_t min_local, const std::vector<Op>& ops,
                  std::size_t* exchanges = nullptr) {
  const std::vector<GateNeed> needs = Needs(ops);
  Layout planned = Layout::Identity(n, local), layout = planned;
  const std::vector<PositionSwap> swaps = PlanGlobalSwaps(planned, needs, min_local);
  if (exchanges) *exchanges = CountExchanges(swaps, local);
  State s = in;
  auto swap = [&](std::size_t a, std::size_t b) {
    EXPECT_LT(a, b);
    if (b >= local) {
      EXPECT_GE(a, min_local) << "exchange of " << a << " and " << b;
    }
    s = SwapBits(s, a, b);
    layout.Swap(a, b);
  };
  std::size_t k = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    for (; k < swaps.size() && swaps[k].before == i; ++k) swap(swaps[k].a, swaps[k].b);
    for (std::size_t q : needs[i].local) EXPECT_LT(layout.position[q], local) << "gate " << i << " qubit " << q;
    std::vector<std::size_t> targets, controls;
    for (std::size_t q : ops[i].targets) targets.push_back(layout.position[q]);
    for (std::size_t q : ops[i].controls) controls.push_back(layout.position[q]);
    reference::ApplyK(s, ops[i].matrix, targets, controls);
  }
  EXPECT_EQ(k, swaps.size()) << "swaps out of order or past the last gate";
  EXPECT_EQ(layout.position, planned.position);
  for (const auto& [a, b] : PlanToIdentity(planned, min_local)) swap(a, b);
  EXPECT_TRUE(layout.IsIdentity());
  return s;
}

// The fewest exchanges any plan needs, by search over which qubits are
// global before each gate (qubits below min_local never leave; bringing a
// qubit in only when a gate needs it loses nothing).
std::size_t FewestExchanges(std::size_t n, std::size_t local, std::size_t min_local,
                            const std::vector<GateNeed>& needs) {
  std::uint64_t start = 0;
  for (std::size_t q = local; q < n; ++q) start |= std::uint64_t{1} << q;
  std::map<std::uint64_t, std::size_t> cost = {{start, 0}};
  for (const GateNeed& need : needs) {
    std::uint64_t want = 0;
    for (std::size_t q : need.local) want |= std::uint64_t{1} << q;
    std::map<std::uint64_t, std::size_t> next;
    auto relax = [&](std::uint64_t set, std::size_t c) {
      auto [it, fresh] = next.try_emplace(set, c);
      if (!fresh) it->second = std::min(it->second, c);
    };
    for (const auto& [global, c] : cost) {
      const std::uint64_t in = global & want;
      const std::size_t k = static_cast<std::size_t>(std::popcount(in));
      std::vector<std::size_t> out;
      for (std::size_t q = min_local; q < n; ++q)
        if (!((global | want) >> q & 1)) out.push_back(q);
      // Every way to send k of them out.
      std::vector<int> pick(out.size(), 0);
      std::fill(pick.end() - static_cast<long>(k), pick.end(), 1);
      do {
        std::uint64_t set = global & ~in;
        for (std::size_t j = 0; j < out.size(); ++j)
          if (pick[j]) set |= std::uint64_t{1} << out[j];
        relax(set, c + k);
      } while (std::next_permutation(pick.begin(), pick.end()));
    }
    cost = std::move(next);
  }
  std::size_t best = SIZE_MAX;
  for (const auto& [global, c] : cost) best = std::min(best, c);
  return best;
}

TEST(GlobalQubitPlan, RandomCircuitsMatchTheReference) {
  struct Case {
    std::size_t n, global, min_local;
  };
  // L = 3 with min_local 2 leaves one position to exchange through, so
  // two-qubit gates there move a qubit below it first.
  const Case cases[] = {{6, 1, 2}, {6, 2, 2}, {6, 3, 2}, {7, 1, 2}, {7, 2, 0}, {7, 3, 1}, {7, 4, 2},
                        {8, 1, 3}, {8, 2, 2}, {8, 3, 2}, {9, 1, 2}, {9, 2, 4}, {9, 3, 2}};
  std::mt19937_64 rng(41);
  for (const Case& c : cases)
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<Op> ops;
      for (int i = 0; i < 80; ++i) ops.push_back(RandomOp(c.n, rng));
      const State in = reference::RandomState(c.n, rng);
      std::size_t exchanges = 0;
      EXPECT_LT(
          reference::MaxDiff(Distributed(in, c.n, c.n - c.global, c.min_local, ops, &exchanges), Reference(in, ops)),
          1e-12)
          << "n=" << c.n << " g=" << c.global << " min_local=" << c.min_local << " trial=" << trial;
      EXPECT_GT(exchanges, 0u);
    }
}

// Where no gate has to move a qubit below min_local, the plan's exchanges
// are the fewest possible.
TEST(GlobalQubitPlan, ExchangesAreTheFewest) {
  struct Case {
    std::size_t n, global, min_local;
  };
  std::mt19937_64 rng(7);
  for (const Case& c : {Case{6, 1, 2}, Case{7, 2, 2}, Case{8, 3, 2}, Case{9, 2, 3}, Case{9, 4, 2}, Case{10, 3, 2}})
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<Op> ops;
      for (int i = 0; i < 60; ++i) ops.push_back(RandomOp(c.n, rng));
      const std::vector<GateNeed> needs = Needs(ops);
      Layout layout = Layout::Identity(c.n, c.n - c.global);
      const std::size_t planned = CountExchanges(PlanGlobalSwaps(layout, needs, c.min_local), layout.local);
      EXPECT_EQ(planned, FewestExchanges(c.n, c.n - c.global, c.min_local, needs))
          << "n=" << c.n << " g=" << c.global << " trial=" << trial;
    }
}

// A rotation on every qubit each layer brings each global qubit in at least
// once a layer, whatever the plan; in this gate order the fewest is twice
// that (the qubit that comes in for the first rotations leaves again before
// the last), and the plan takes the fewest.
TEST(GlobalQubitPlan, LayeredCircuitExchangesPerLayer) {
  const std::size_t n = 12, layers = 20;
  std::mt19937_64 rng(12);
  const std::vector<Op> ops = Layered(n, layers, rng);
  const State in = reference::RandomState(n, rng);
  const State want = Reference(in, ops);
  for (std::size_t g : {1, 2, 3}) {
    std::size_t exchanges = 0;
    EXPECT_LT(reference::MaxDiff(Distributed(in, n, n - g, 2, ops, &exchanges), want), 1e-12) << g;
    EXPECT_EQ(exchanges, FewestExchanges(n, n - g, 2, Needs(ops))) << g;
    EXPECT_LE(exchanges, 2 * g * layers) << g;
    std::printf("g=%zu: %.2f exchanges per layer\n", g, static_cast<double>(exchanges) / layers);
  }
}

TEST(GlobalQubitPlan, NoGlobalQubitsNoSwaps) {
  std::mt19937_64 rng(3);
  std::vector<Op> ops;
  for (int i = 0; i < 30; ++i) ops.push_back(RandomOp(5, rng));
  Layout layout = Layout::Identity(5, 5);
  EXPECT_TRUE(PlanGlobalSwaps(layout, Needs(ops)).empty());
  EXPECT_TRUE(layout.IsIdentity());
}

// The sent-out qubit is the one needed last, the top position on ties; and
// a qubit needed below min_local stays where it is.
TEST(GlobalQubitPlan, SendsOutTheQubitNeededLast) {
  // n = 6, L = 5: qubit 5 global. Gate 0 needs 5 and 0; qubit 3 is needed
  // again last, 2 and 4 sooner, 1 never again but sits below min_local.
  const std::vector<GateNeed> needs = {{{5, 0}, {}}, {{4}, {1}}, {{2}, {}}, {{3}, {}}};
  Layout layout = Layout::Identity(6, 5);
  // Gate 3 brings 3 back; none is needed again, so the top position goes.
  EXPECT_EQ(PlanGlobalSwaps(layout, needs), (std::vector<PositionSwap>{{0, 3, 5}, {3, 4, 5}}));
  // 2, 3 and 4 never needed again.
  layout = Layout::Identity(6, 5);
  EXPECT_EQ(PlanGlobalSwaps(layout, {{{5}, {}}}), (std::vector<PositionSwap>{{0, 4, 5}}));
  EXPECT_EQ(layout.position, (std::vector<std::size_t>{0, 1, 2, 3, 5, 4}));
}

TEST(GlobalQubitPlan, GatesThatCannotRunLocallyAreRefused) {
  struct Case {
    std::size_t n, local, min_local;
    GateNeed need;
    std::string message;
  };
  const Case cases[] = {
      {5, 2, 0, {{0, 1, 2}, {}}, "gate 1 needs 3 local qubits and the slice has 2"},
      {5, 2, 2, {{1, 4}, {}}, "no local position is at or above 2"},
      {5, 3, 2, {{7}, {}}, "gate 1 names qubit 7 of 5"},
      {5, 3, 2, {{0}, {5}}, "gate 1 names qubit 5 of 5"},
  };
  for (const Case& c : cases) {
    Layout layout = Layout::Identity(c.n, c.local);
    try {
      PlanGlobalSwaps(layout, {{{0}, {}}, c.need}, c.min_local);
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_TRUE(layout.IsIdentity()) << c.message;
  }
}

// From any layout: exchanges first, each putting a qubit at its global
// home, as many as global positions out of place plus cycles wholly on
// global positions; in all, n minus cycles plus two for each of those (one
// swap joins it to the slice, and the joined cycle takes one more).
TEST(GlobalQubitPlan, BackToIdentityWithTheFewestSwaps) {
  struct Case {
    std::size_t n, local, min_local;
  };
  std::mt19937_64 rng(19);
  std::size_t global_cycles_seen = 0;
  for (const Case& c : {Case{5, 3, 2}, Case{6, 3, 2}, Case{6, 4, 1}, Case{7, 4, 2}, Case{8, 5, 3}, Case{9, 5, 2},
                        Case{10, 9, 2}, Case{6, 6, 2}})
    for (int trial = 0; trial < 40; ++trial) {
      Layout layout = Layout::Identity(c.n, c.local);
      std::shuffle(layout.position.begin(), layout.position.end(), rng);
      // Qubits with a global home below min_local come up through an extra
      // local swap: only the result is checked then.
      bool low = false;
      for (std::size_t q = c.local; q < c.n; ++q) low |= layout.position[q] < c.min_local;
      std::size_t cycles = 0, global_cycles = 0, wrong_global = 0;
      std::vector<char> seen(c.n, 0);
      for (std::size_t p = 0; p < c.n; ++p) {
        wrong_global += p >= c.local && layout.LogicalAt(p) != p;
        if (seen[p]) continue;
        ++cycles;
        bool all_global = true;
        std::size_t len = 0;
        for (std::size_t x = p; !seen[x]; x = layout.LogicalAt(x), ++len) seen[x] = 1, all_global &= x >= c.local;
        global_cycles += all_global && len > 1;
      }
      global_cycles_seen += global_cycles;

      Layout replay = layout;
      const auto swaps = PlanToIdentity(layout, c.min_local);
      EXPECT_TRUE(layout.IsIdentity());
      std::size_t exchanges = 0;
      bool local_seen = false;
      for (const auto& [a, b] : swaps) {
        ASSERT_LT(a, b);
        replay.Swap(a, b);
        if (b < c.local) {
          local_seen = true;
          continue;
        }
        ++exchanges;
        EXPECT_GE(a, c.min_local);
        if (low) continue;
        EXPECT_FALSE(local_seen) << "an exchange after a local swap";
        if (global_cycles == 0) {
          EXPECT_EQ(replay.LogicalAt(b), b);
        }
      }
      EXPECT_TRUE(replay.IsIdentity());
      if (low) continue;
      EXPECT_EQ(exchanges, wrong_global + global_cycles);
      EXPECT_EQ(swaps.size(), c.n - cycles + 2 * global_cycles);
    }
  EXPECT_GT(global_cycles_seen, 0u);  // the fixture reaches the costly case

  Layout stuck = Layout::Identity(5, 2);
  std::swap(stuck.position[3], stuck.position[4]);
  EXPECT_THROW(PlanToIdentity(stuck, 2), std::invalid_argument);
}

}  // namespace
