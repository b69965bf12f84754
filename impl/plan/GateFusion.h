#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "impl/plan/CostModel.h"
#include "impl/plan/FusionGate.h"

namespace orbitra {

namespace fusion {

inline std::size_t LocalIndex(std::size_t i, const std::vector<std::size_t>& all, const std::vector<std::size_t>& qs) {
  std::size_t local = 0;
  for (std::size_t j = 0; j < qs.size(); ++j) {
    const std::size_t b = static_cast<std::size_t>(std::find(all.begin(), all.end(), qs[j]) - all.begin());
    local |= ((i >> b) & 1) << j;
  }
  return local;
}

// M <- G M for the product M (dim x dim, row order) over the ascending
// qubit list all.
inline void LeftMultiply(std::vector<Complex>& rows, const std::vector<std::size_t>& all, const FusionGate& g) {
  if (g.diagonal) {
    const std::size_t n = std::size_t{1} << all.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Complex f = g.diag[LocalIndex(i, all, g.qubits)];
      for (std::size_t col = 0; col < n; ++col) rows[i * n + col] *= f;
    }
    return;
  }
  const std::size_t dim = std::size_t{1} << all.size(), m = g.qubits.size(), gd = std::size_t{1} << m;
  std::vector<std::size_t> bit(m);
  for (std::size_t j = 0; j < m; ++j)
    bit[j] = static_cast<std::size_t>(std::find(all.begin(), all.end(), g.qubits[j]) - all.begin());
  std::vector<std::size_t> off(gd, 0);
  std::size_t mask = 0;
  for (std::size_t c = 0; c < gd; ++c)
    for (std::size_t j = 0; j < m; ++j)
      if ((c >> j) & 1) off[c] |= std::size_t{1} << bit[j];
  for (std::size_t j = 0; j < m; ++j) mask |= std::size_t{1} << bit[j];
  std::vector<Complex> x(gd);
  for (std::size_t col = 0; col < dim; ++col)
    for (std::size_t base = 0; base < dim; ++base) {
      if ((base & mask) != 0) continue;
      for (std::size_t c = 0; c < gd; ++c) x[c] = rows[(base + off[c]) * dim + col];
      for (std::size_t r = 0; r < gd; ++r) {
        Complex acc = 0.0;
        for (std::size_t c = 0; c < gd; ++c) acc += g.rows[r * gd + c] * x[c];
        rows[(base + off[r]) * dim + col] = acc;
      }
    }
}

struct Group {
  std::vector<std::size_t> qubits;  // ascending
  std::vector<std::size_t> gates;   // program order within the group
  bool diagonal = true;
};

inline void Emit(const Group& grp, const std::vector<FusionGate>& gates, std::vector<FusedOp>& out, bool flat_cost) {
  double singles = 0.0;
  for (std::size_t i : grp.gates) singles += flat_cost ? 1.0 : SingleCost(gates[i]);
  const double fused = grp.diagonal || flat_cost ? 1.0 : DenseCost(grp.qubits.size());
  if (grp.gates.size() == 1 || singles <= fused) {
    for (std::size_t i : grp.gates) out.push_back({FusedOp::Kind::Single, i, {}, {}});
    return;
  }
  const std::size_t dim = std::size_t{1} << grp.qubits.size();
  FusedOp op;
  op.qubits = grp.qubits;
  if (grp.diagonal) {
    op.kind = FusedOp::Kind::Diagonal;
    op.values.assign(dim, Complex(1.0));
    for (std::size_t gi : grp.gates) {
      const FusionGate& g = gates[gi];
      for (std::size_t i = 0; i < dim; ++i) op.values[i] *= g.diag[LocalIndex(i, grp.qubits, g.qubits)];
    }
  } else {
    op.kind = FusedOp::Kind::Dense;
    op.values.assign(dim * dim, Complex(0.0));
    for (std::size_t i = 0; i < dim; ++i) op.values[i * dim + i] = 1.0;
    for (std::size_t gi : grp.gates) LeftMultiply(op.values, grp.qubits, gates[gi]);
  }
  out.push_back(std::move(op));
}

}  // namespace fusion

// One application of a matrix over m targets with controls as the fusion sees
// it: targets first (matrices index the first target by the low bit), then
// the controls; identity wherever a control is 0.
inline FusionGate ApplicationGate(const std::vector<Complex>& matrix, const std::vector<std::size_t>& controls,
                                  const std::size_t* targets, std::size_t m, const FusionLimits& limits) {
  FusionGate g;
  g.qubits.assign(targets, targets + m);
  g.qubits.insert(g.qubits.end(), controls.begin(), controls.end());
  const std::size_t w = g.qubits.size(), own = std::size_t{1} << m, dim = std::size_t{1} << w;
  g.diagonal = fusion::IsDiagonal(matrix, own);
  if (w > (g.diagonal ? std::max(limits.diagonal, limits.dense) : limits.dense)) {
    g.opaque = true;
    return g;
  }
  const std::size_t controlled = dim - own;  // first index with every control 1
  if (g.diagonal) {
    g.diag.assign(dim, Complex(1.0));
    for (std::size_t r = 0; r < own; ++r) g.diag[controlled + r] = matrix[r * own + r];
  } else {
    g.rows.assign(dim * dim, Complex(0.0));
    for (std::size_t r = 0; r < controlled; ++r) g.rows[r * dim + r] = 1.0;
    for (std::size_t r = 0; r < own; ++r)
      for (std::size_t c = 0; c < own; ++c) g.rows[(controlled + r) * dim + controlled + c] = matrix[r * own + c];
  }
  return g;
}

// Groups neighbouring gates whose joint support fits the limits into one
// product each. Open groups have disjoint qubits, so they commute; a gate
// joins (and merges) the open groups it touches when the union fits and its
// sweep is no dearer than sweeping them apart, and otherwise closes them
// first. A gate therefore never moves past an earlier
// gate on a shared qubit: program order holds on every qubit.
inline std::vector<FusedOp> FuseGates(const std::vector<FusionGate>& gates, const FusionLimits& limits) {
  using fusion::Group;
  std::vector<FusedOp> out;
  std::vector<Group> open;
  auto close = [&](std::vector<std::size_t> which) {
    std::sort(which.begin(), which.end());
    for (std::size_t w : which) fusion::Emit(open[w], gates, out, limits.flat_cost);
    for (std::size_t j = which.size(); j-- > 0;) open.erase(open.begin() + static_cast<long>(which[j]));
  };
  for (std::size_t gi = 0; gi < gates.size(); ++gi) {
    const FusionGate& g = gates[gi];
    std::vector<std::size_t> hits;
    std::vector<std::size_t> all(g.qubits.begin(), g.qubits.end());
    bool diagonal = g.diagonal;
    for (std::size_t o = 0; o < open.size(); ++o) {
      const bool touches = std::any_of(g.qubits.begin(), g.qubits.end(), [&](std::size_t q) {
        return std::binary_search(open[o].qubits.begin(), open[o].qubits.end(), q);
      });
      if (!touches) continue;
      hits.push_back(o);
      all.insert(all.end(), open[o].qubits.begin(), open[o].qubits.end());
      diagonal = diagonal && open[o].diagonal;
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    const std::size_t limit = diagonal ? std::max(limits.diagonal, limits.dense) : limits.dense;
    // Merge only where one sweep of the union costs no more than sweeping
    // the groups it joins: the gate rides along, and no group grows dearer
    // than the sweeps it saves.
    auto cost = [&](bool diag, std::size_t width) { return diag || limits.flat_cost ? 1.0 : fusion::DenseCost(width); };
    double apart = 0.0;
    for (std::size_t h : hits) apart += cost(open[h].diagonal, open[h].qubits.size());
    if (!g.opaque && all.size() <= limit && (hits.empty() || cost(diagonal, all.size()) <= apart)) {
      Group merged;
      merged.qubits = all;
      merged.diagonal = diagonal;
      for (std::size_t h : hits) merged.gates.insert(merged.gates.end(), open[h].gates.begin(), open[h].gates.end());
      merged.gates.push_back(gi);
      for (std::size_t j = hits.size(); j-- > 0;) open.erase(open.begin() + static_cast<long>(hits[j]));
      open.push_back(std::move(merged));
      continue;
    }
    close(hits);
    const std::size_t own = g.diagonal ? std::max(limits.diagonal, limits.dense) : limits.dense;
    if (g.opaque || g.qubits.size() > own) {
      out.push_back({FusedOp::Kind::Single, gi, {}, {}});
      continue;
    }
    Group fresh;
    fresh.qubits = g.qubits;
    std::sort(fresh.qubits.begin(), fresh.qubits.end());
    fresh.diagonal = g.diagonal;
    fresh.gates.push_back(gi);
    open.push_back(std::move(fresh));
  }
  std::vector<std::size_t> rest(open.size());
  for (std::size_t o = 0; o < rest.size(); ++o) rest[o] = o;
  close(rest);
  return out;
}

}  // namespace orbitra
