// Index-bit exchanges of a split state, from the planner alone (no state,
// no MPI): the layered circuit and the QFT of bench/peers/circuits.py as the
// host hands them to vorn's mgpu option (one flush per kernel without
// measurements), planned as the engine plans a flush, with
// PlanGlobalSwaps(layout, SplitStateVector::NeedsOf(tasks)).
//
//   build/bench/global_plan_bench [n ...]        # default 24 26 28 30, g = 1 2 3
//   build/bench/global_plan_bench 36:10 40:10     # n:g, one rank count (2^g)
//
// Prints a Markdown table: exchanges per layer (the layered circuit) or per
// circuit (the QFT), a lower bound for that gate order, bytes each rank sends
// (an exchange sends half the slice: 2^(n-g-1) * 16 bytes), and the
// exchanges that bring the layout home before sampling.

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "impl/plan/FlushPlan.h"
#include "impl/plan/GateFusion.h"
#include "impl/plan/GlobalQubitPlan.h"
#include "impl/state/SplitStateVector.h"

namespace {

using namespace orbitra;
using Cx = std::complex<double>;
using M = std::vector<Cx>;

// What NeedsOf reads of the engine's task.
struct Gate {
  M matrix;
  std::vector<std::size_t> controls, targets;
};

constexpr std::size_t kDepth = 20;

M Rx(double t) {
  return {std::cos(t / 2), Cx(0, -std::sin(t / 2)), Cx(0, -std::sin(t / 2)), std::cos(t / 2)};
}
M Ry(double t) {
  return {std::cos(t / 2), -std::sin(t / 2), std::sin(t / 2), std::cos(t / 2)};
}
M Rz(double t) {
  return {std::polar(1.0, -t / 2), 0, 0, std::polar(1.0, t / 2)};
}
M R1(double t) {
  return {1, 0, 0, std::polar(1.0, t)};
}
const M kX = {0, 1, 1, 0};
const M kZ = {1, 0, 0, -1};
const M kH = {M_SQRT1_2, M_SQRT1_2, M_SQRT1_2, -M_SQRT1_2};
const M kSwap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};

// The layered circuit; layer_start[k] is the first gate of layer k. The
// angles only need to be generic (nonzero): what the plan sees is which
// matrices are diagonal.
std::deque<Gate> Layered(std::size_t n, std::vector<std::size_t>& layer_start) {
  std::mt19937_64 rng(n);
  std::uniform_real_distribution<double> a(0.1, 3.0);
  std::deque<Gate> g;
  for (std::size_t layer = 0; layer < kDepth; ++layer) {
    layer_start.push_back(g.size());
    for (std::size_t q = 0; q < n; ++q) {
      g.push_back({rng() % 2 ? Ry(a(rng)) : Rx(a(rng)), {}, {q}});
      g.push_back({Rz(a(rng)), {}, {q}});
    }
    for (std::size_t q = layer % 2; q + 1 < n; q += 2) g.push_back({kX, {q}, {q + 1}});
    for (std::size_t q = (layer + 1) % 2; q + 1 < n; q += 2) g.push_back({kZ, {q}, {q + 1}});
  }
  return g;
}

// The QFT of |1 0 ... 0 1>: X on both ends, H and controlled phases from
// the top qubit down, then the reversing swaps.
std::deque<Gate> Qft(std::size_t n) {
  std::deque<Gate> g;
  g.push_back({kX, {}, {0}});
  g.push_back({kX, {}, {n - 1}});
  for (std::size_t j = n; j-- > 0;) {
    g.push_back({kH, {}, {j}});
    for (std::size_t k = 0; k < j; ++k) g.push_back({R1(std::numbers::pi / std::pow(2.0, double(j - k))), {k}, {j}});
  }
  for (std::size_t i = 0; i < n / 2; ++i) g.push_back({kSwap, {}, {i, n - 1 - i}});
  return g;
}

// The fewest exchanges any plan of this gate order could make, from any
// starting layout: an exchange brings one qubit into the slice, and a
// stretch of gates that needs every qubit local at some point starts with g
// of them global, so it costs at least g. Cutting the list greedily into
// such stretches (the last one partial: its qubits needed beyond the
// slice's size) gives a bound.
std::size_t LowerBound(const std::vector<global_plan::GateNeed>& needs, std::size_t n, std::size_t local) {
  std::size_t bound = 0, count = 0;
  std::vector<char> seen(n, 0);
  for (const auto& need : needs) {
    for (std::size_t q : need.local)
      if (!seen[q]) seen[q] = 1, ++count;
    if (count == n) {
      bound += n - local;
      std::fill(seen.begin(), seen.end(), 0);
      count = 0;
    }
  }
  return bound + (count > local ? count - local : 0);
}

struct Row {
  std::size_t exchanges = 0, bound = 0, home = 0;
  std::vector<std::size_t> per_layer;
  double passes = 0.0;  // memory passes over the slice, every stretch planned
};

// The memory passes of gates on a slice of `local` qubits, planned as the
// CPU engine plans one flush for this machine's kernels.
double FlushPasses(const std::vector<Gate>& gates, std::size_t local) {
  if (gates.empty()) return 0.0;
  const FlushOptions o = CpuFlushOptions();
  std::vector<FusionGate> fused;
  for (const Gate& g : gates)
    fused.push_back(ApplicationGate(g.matrix, g.controls, g.targets.data(), g.targets.size(), o.limits));
  return PlanFlush(fused, local, std::size_t{1} << (local - 2), o).passes;
}

// Rank 0's stretches as the engine cuts them (a stretch ends at each
// exchange; local swaps are swap gates), each planned as one flush. Rank 0
// reads 0 on every rank bit: a control there drops the gate, a diagonal
// keeps its entries on the local targets (the structure is what counts
// here, not the entries).
double StretchPasses(const std::deque<Gate>& gates, std::size_t n, std::size_t local,
                     const std::vector<global_plan::PositionSwap>& swaps) {
  auto layout = global_plan::Layout::Identity(n, local);
  std::vector<Gate> stretch;
  double passes = 0.0;
  std::size_t next = 0;
  for (std::size_t t = 0; t < gates.size(); ++t) {
    for (; next < swaps.size() && swaps[next].before == t; ++next) {
      const auto [a, b] = std::minmax(swaps[next].a, swaps[next].b);
      layout.Swap(a, b);
      if (b < local) {
        stretch.push_back({kSwap, {}, {a, b}});
        continue;
      }
      passes += FlushPasses(stretch, local);
      stretch.clear();
    }
    const Gate& g = gates[t];
    Gate out;
    bool runs = true;
    for (std::size_t c : g.controls) {
      const std::size_t p = layout.position[c];
      if (p < local)
        out.controls.push_back(p);
      else
        runs = false;
    }
    if (!runs) continue;
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < g.targets.size(); ++j)
      if (layout.position[g.targets[j]] < local) kept.push_back(j);
    if (kept.size() == g.targets.size()) {
      out.matrix = g.matrix;
      for (std::size_t q : g.targets) out.targets.push_back(layout.position[q]);
    } else if (!kept.empty()) {
      const std::size_t d = std::size_t{1} << kept.size();
      out.matrix.assign(d * d, 0.0);
      for (std::size_t i = 0; i < d; ++i) out.matrix[i * d + i] = std::polar(1.0, 0.1 * double(i + 1));
      for (std::size_t j : kept) out.targets.push_back(layout.position[g.targets[j]]);
    } else if (!out.controls.empty()) {
      out.matrix = {1, 0, 0, std::polar(1.0, 0.3)};
      out.targets = {out.controls.back()};
      out.controls.pop_back();
    } else {
      continue;
    }
    stretch.push_back(std::move(out));
  }
  return passes + FlushPasses(stretch, local);
}

Row Plan(const std::deque<Gate>& gates, std::size_t n, std::size_t g, const std::vector<std::size_t>& layer_start) {
  const std::size_t local = n - g;
  const auto needs = SplitStateVector::NeedsOf(gates, gates.size());
  auto layout = global_plan::Layout::Identity(n, local);
  const auto swaps = global_plan::PlanGlobalSwaps(layout, needs);
  Row row;
  row.exchanges = global_plan::CountExchanges(swaps, local);
  row.bound = LowerBound(needs, n, local);
  row.per_layer.assign(layer_start.size(), 0);
  for (const auto& s : swaps) {
    if (s.b < local) continue;
    std::size_t k = 0;
    while (k + 1 < layer_start.size() && layer_start[k + 1] <= s.before) ++k;
    if (!layer_start.empty()) ++row.per_layer[k];
  }
  for (const auto& [a, b] : global_plan::PlanToIdentity(layout))
    if (b >= local) ++row.home;
  row.passes = g == 0 ? FlushPasses({gates.begin(), gates.end()}, n) : StretchPasses(gates, n, local, swaps);
  return row;
}

std::string MiB(double bytes) {
  char s[32];
  std::snprintf(s, sizeof s, "%.0f", bytes / (1 << 20));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::size_t, std::size_t>> cases;  // (n, g)
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const std::size_t n = std::strtoul(argv[i], &end, 10);
    if (*end == ':')
      cases.emplace_back(n, std::strtoul(end + 1, nullptr, 10));
    else
      for (std::size_t g = 1; g <= 3; ++g) cases.emplace_back(n, g);
  }
  if (cases.empty())
    for (std::size_t n : {24, 26, 28, 30})
      for (std::size_t g = 1; g <= 3; ++g) cases.emplace_back(n, g);
  std::printf(
      "| circuit | n | ranks | exchanges in the flush | per layer | lower bound per layer | MiB sent per rank per "
      "layer | exchanges to bring the layout home (sampling) | passes per layer over the slice (one process: over "
      "the state) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [n, g] : cases) {
    const double half_slice = double(std::size_t{1} << (n - g - 1)) * 16.0;
    std::vector<std::size_t> starts;
    const auto layered = Layered(n, starts);
    const Row l = Plan(layered, n, g, starts);
    std::string layers;
    bool uniform = true;
    for (std::size_t k = 1; k < l.per_layer.size(); ++k) uniform = uniform && l.per_layer[k] == l.per_layer[1];
    if (uniform)
      layers.append(std::to_string(l.per_layer[0])).append(" then ").append(std::to_string(l.per_layer[1]));
    else
      for (std::size_t e : l.per_layer) {
        if (!layers.empty()) layers.push_back(',');
        layers.append(std::to_string(e));
      }
    std::printf("| layered, depth %zu | %zu | %zu | %zu | %.2f (%s) | %.2f | %s | %zu | %.2f (%.2f) |\n", kDepth, n,
                std::size_t{1} << g, l.exchanges, double(l.exchanges) / kDepth, layers.c_str(),
                double(l.bound) / kDepth, MiB(double(l.exchanges) / kDepth * half_slice).c_str(), l.home,
                l.passes / kDepth, Plan(layered, n, 0, starts).passes / kDepth);
    const Row q = Plan(Qft(n), n, g, {});
    std::printf(
        "| QFT (whole circuit) | %zu | %zu | %zu | - | %zu (circuit) | %s (circuit) | %zu | %.0f (%.0f) "
        "(circuit) |\n",
        n, std::size_t{1} << g, q.exchanges, q.bound, MiB(double(q.exchanges) * half_slice).c_str(), q.home, q.passes,
        Plan(Qft(n), n, 0, {}).passes);
  }
  return 0;
}
