#pragma once

#include <algorithm>
#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "impl/plan/DiagonalWindowsKQ.h"
#include "impl/plan/GateFusion.h"
#include "impl/plan/RotationDecomposition.h"
#include "impl/plan/RotationKQ.h"

namespace orbitra {

// A second way to apply a flush, for circuits of one-qubit gates, diagonal
// gates and permutations (layers of rotations with CX or CZ between them):
// every one-qubit gate becomes diagonal . real rotation . diagonal, the
// diagonals between two rounds of rotations merge into one product of small
// tables, and the real rotations run in scaled form, one fused op per
// output, several per pass, with the permutations folded into where the
// kernel reads and writes. A dense complex product of two qubits does four
// fused ops per amplitude and part; a rotation does one.
namespace rotation {

struct RealOp {
  std::vector<std::size_t> qubits;  // a rotation: one
  std::vector<Complex> rows;        // over qubits, row order
  bool permutation = false;
  double t = 0.0;  // a rotation: [[1, -t], [t, 1]]
};

// Diagonals first, then the real ops in order.
struct Stage {
  std::vector<FusionGate> diag;
  std::vector<RealOp> real;
};

inline std::uint64_t Mask(const std::vector<std::size_t>& qubits) {
  std::uint64_t m = 0;
  for (std::size_t q : qubits) m |= std::uint64_t{1} << q;
  return m;
}

// Moves every basis state to another with no phase: X, CX, SWAP, CCX.
inline bool IsPermutation(const FusionGate& g) {
  if (g.diagonal || g.opaque) return false;
  const std::size_t dim = std::size_t{1} << g.qubits.size();
  for (std::size_t c = 0; c < dim; ++c) {
    std::size_t ones = 0;
    for (std::size_t r = 0; r < dim; ++r) {
      const Complex e = g.rows[r * dim + c];
      if (e == Complex(1.0))
        ++ones;
      else if (e != Complex(0.0))
        return false;
    }
    if (ones != 1) return false;
  }
  return true;
}

// The index the permutation (over qubits, rows in row order) sends x to.
inline std::size_t Permute(const std::vector<Complex>& rows, const std::vector<std::size_t>& qubits, std::size_t x) {
  const std::size_t m = qubits.size(), dim = std::size_t{1} << m;
  std::size_t local = 0;
  for (std::size_t j = 0; j < m; ++j) local |= ((x >> qubits[j]) & 1) << j;
  std::size_t to = 0;
  while (rows[to * dim + local] != Complex(1.0)) ++to;
  for (std::size_t j = 0; j < m; ++j) x = (x & ~(std::size_t{1} << qubits[j])) | (((to >> j) & 1) << qubits[j]);
  return x;
}

// table[x] *= f's entry for x, where bit[j] is the table bit of f's qubit j.
inline void MultiplyFactor(std::vector<Complex>& table, const std::size_t* bit, const FusionGate& f) {
  for (std::size_t x = 0; x < table.size(); ++x) {
    std::size_t local = 0;
    for (std::size_t j = 0; j < f.qubits.size(); ++j) local |= ((x >> bit[j]) & 1) << j;
    table[x] *= f.diag[local];
  }
}

// f then p equals p then the result: the diagonal read at p's preimage.
inline FusionGate PushThrough(const FusionGate& f, const RealOp& p) {
  FusionGate out;
  out.diagonal = true;
  out.qubits = f.qubits;
  for (std::size_t q : p.qubits)
    if (std::find(out.qubits.begin(), out.qubits.end(), q) == out.qubits.end()) out.qubits.push_back(q);
  const std::size_t w = out.qubits.size(), dim = std::size_t{1} << w;
  // Local indices of out are states of its own qubits, numbered 0..w-1.
  std::vector<std::size_t> local_p(p.qubits.size());
  for (std::size_t j = 0; j < p.qubits.size(); ++j)
    local_p[j] =
        static_cast<std::size_t>(std::find(out.qubits.begin(), out.qubits.end(), p.qubits[j]) - out.qubits.begin());
  out.diag.assign(dim, Complex(1.0));
  for (std::size_t x = 0; x < dim; ++x) {
    // f's entry for x lands on Permute(x).
    const std::size_t y = Permute(p.rows, local_p, x);
    out.diag[y] = f.diag[x & ((std::size_t{1} << f.qubits.size()) - 1)];
  }
  return out;
}

inline FusionGate OneQubitDiagonal(std::size_t q, Complex d0, Complex d1) {
  FusionGate g;
  g.qubits = {q};
  g.diag = {d0, d1};
  g.diagonal = true;
  return g;
}

// Neighbouring one-qubit gates on a qubit as one (H RX RY RZ: one rotation,
// not three with diagonals between). A run ends where a wider gate touches
// its qubit.
inline std::vector<FusionGate> MergeOneQubitRuns(const std::vector<FusionGate>& gates) {
  std::vector<FusionGate> out;
  std::vector<std::optional<FusionGate>> run;
  auto flush = [&](std::size_t q) {
    if (q < run.size() && run[q]) {
      out.push_back(std::move(*run[q]));
      run[q].reset();
    }
  };
  for (const FusionGate& g : gates) {
    if (g.qubits.size() != 1 || g.opaque) {
      for (std::size_t q : g.qubits) flush(q);
      out.push_back(g);
      continue;
    }
    const std::size_t q = g.qubits[0];
    if (q >= run.size()) run.resize(q + 1);
    if (!run[q]) {
      run[q] = g;
      continue;
    }
    // g after the run: g . run.
    FusionGate& r = *run[q];
    auto rows = [](const FusionGate& x) {
      return x.diagonal ? std::vector<Complex>{x.diag[0], 0.0, 0.0, x.diag[1]} : x.rows;
    };
    const std::vector<Complex> a = rows(g), b = rows(r);
    std::vector<Complex> m = {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
                              a[2] * b[1] + a[3] * b[3]};
    r.diagonal = m[1] == Complex(0.0) && m[2] == Complex(0.0);
    if (r.diagonal) {
      r.diag = {m[0], m[3]};
      r.rows.clear();
    } else {
      r.rows = std::move(m);
      r.diag.clear();
    }
  }
  for (std::size_t q = 0; q < run.size(); ++q) flush(q);
  return out;
}

// The flush as stages, or nothing when a gate is of another kind.
inline std::optional<std::vector<Stage>> BuildStages(const std::vector<FusionGate>& gates, const FusionLimits& limits) {
  std::vector<Stage> stages(1);
  std::vector<FusionGate> pending;  // diagonals after the last stage's real ops
  std::uint64_t real_mask = 0;      // qubits the last stage's real ops touch
  auto add_diag = [&](FusionGate g) {
    if (std::all_of(g.diag.begin(), g.diag.end(), [](Complex e) { return e == Complex(1.0); })) return;
    if ((Mask(g.qubits) & real_mask) != 0)
      pending.push_back(std::move(g));
    else
      stages.back().diag.push_back(std::move(g));
  };
  auto add_real = [&](RealOp op) {
    const std::uint64_t m = Mask(op.qubits);
    bool blocked = false, fits = true;
    for (const FusionGate& f : pending) {
      const std::uint64_t fm = Mask(f.qubits);
      if ((fm & m) == 0) continue;
      blocked = true;
      fits = fits && static_cast<std::size_t>(std::popcount(fm | m)) <= limits.diagonal;
    }
    if (blocked && op.permutation && fits) {
      for (FusionGate& f : pending)
        if ((Mask(f.qubits) & m) != 0) f = PushThrough(f, op);
      blocked = false;
    }
    if (blocked) {
      stages.emplace_back();
      stages.back().diag = std::move(pending);
      pending.clear();
      real_mask = 0;
    }
    stages.back().real.push_back(std::move(op));
    real_mask |= m;
  };
  for (const FusionGate& g : MergeOneQubitRuns(gates)) {
    if (g.opaque) return std::nullopt;
    for (std::size_t q : g.qubits)
      if (q >= 64) return std::nullopt;
    if (g.diagonal) {
      add_diag(g);
      continue;
    }
    if (IsPermutation(g)) {
      if (g.qubits.size() > limits.rotation) return std::nullopt;
      add_real({g.qubits, g.rows, true, 0.0});
      continue;
    }
    if (g.qubits.size() != 1) return std::nullopt;
    const std::optional<ScaledRotation> r = DecomposeRotation(g.rows);
    if (!r) return std::nullopt;
    const std::size_t q = g.qubits[0];
    add_diag(OneQubitDiagonal(q, r->b[0], r->b[1]));
    if (r->form_b) {
      // [[t, -1], [1, t]] = diag(-1, 1) [[1, -t], [t, 1]] X: the X is free in
      // a pass and the sign joins the diagonal after.
      add_real({{q}, {0.0, 1.0, 1.0, 0.0}, true, 0.0});
      add_real({{q}, {1.0, -r->t, r->t, 1.0}, false, r->t});
      add_diag(OneQubitDiagonal(q, -r->a[0], r->a[1]));
      continue;
    }
    add_real({{q}, r->Real(), false, r->t});
    add_diag(OneQubitDiagonal(q, r->a[0], r->a[1]));
  }
  if (!pending.empty()) {
    stages.emplace_back();
    stages.back().diag = std::move(pending);
  }
  return stages;
}

// Real ops of one pass: rotations between two permutations, on up to
// FusionLimits::rotation block-level qubits, or on the lanes and up to two
// (a lane pass the rotation kernel cannot take runs as a real dense product).
struct Pass {
  std::uint64_t qubits = 0, rotated = 0, closed = 0;
  std::vector<std::pair<std::size_t, bool>> ops;  // (op, after the rotations)
};

// The pass as one rotation kernel, or false when a lane pass does what the
// kernel cannot (a permutation across lanes and blocks other than one CX
// from a lane qubit onto a block-level one, at the end).
inline bool BuildRotation(const Pass& p, const std::vector<RealOp>& real, kernels::RotationKQ& r) {
  using kernels::RotationKQ;
  std::vector<std::size_t> block;
  for (std::size_t q = 2; q < 64; ++q)
    if ((p.qubits >> q) & 1) block.push_back(q);
  r.lanes = (p.qubits & 3) != 0;
  if (block.size() > (r.lanes ? RotationKQ::kMaxLaneQubits : RotationKQ::kMaxQubits)) return false;
  r.k = block.size();
  const std::size_t slots = std::size_t{1} << r.k;
  std::size_t offset[16] = {}, in[16], outp[16], lane_in[4] = {0, 1, 2, 3}, lane_out[4] = {0, 1, 2, 3};
  for (std::size_t j = 0; j < r.k; ++j) {
    r.qubits[j] = block[j];
    r.pos[j] = block[j] - 2;
  }
  for (std::size_t c = 0; c < slots; ++c) {
    for (std::size_t j = 0; j < r.k; ++j)
      if ((c >> j) & 1) offset[c] |= std::size_t{1} << r.pos[j];
    in[c] = outp[c] = c;
  }
  auto slot = [&](std::size_t q) {
    return static_cast<std::size_t>(std::find(block.begin(), block.end(), q) - block.begin());
  };
  std::uint64_t rotated = 0, closed = 0, block_out = 0, swap_qubits = 0;
  for (const auto& [i, after] : p.ops) {
    const RealOp& o = real[i];
    const std::uint64_t m = Mask(o.qubits);
    if ((m & swap_qubits) != 0) return false;  // nothing may follow the swap on its qubits
    if (!o.permutation) {
      const std::size_t q = o.qubits[0];
      if (((rotated | closed) & m) != 0) return false;
      rotated |= m;
      if (q < 2)
        r.lane_t[q] = o.t;
      else
        r.t[slot(q)] = o.t;
      continue;
    }
    const bool before = ((rotated | closed) & m) == 0, lane_only = (m & ~std::uint64_t{3}) == 0,
               block_only = (m & 3) == 0;
    if (!before) closed |= m;
    if (lane_only) {
      std::size_t* f = before ? lane_in : lane_out;
      for (std::size_t l = 0; l < 4; ++l) f[l] = Permute(o.rows, o.qubits, f[l]);
    } else if (block_only) {
      std::vector<std::size_t> s(o.qubits.size());
      for (std::size_t j = 0; j < s.size(); ++j) s[j] = slot(o.qubits[j]);
      std::size_t* f = before ? in : outp;
      for (std::size_t c = 0; c < slots; ++c) f[c] = Permute(o.rows, s, f[c]);
      if (!before) block_out |= m;
    } else {
      // Only CX with its control on a lane and its target on a block, after
      // the rotations, and after any block permutation of that target.
      if (before || r.swaps || o.qubits.size() != 2) return false;
      const std::size_t il = o.qubits[0] < 2 ? 0 : 1, ql = o.qubits[il], qb = o.qubits[1 - il];
      for (std::size_t x = 0; x < 4; ++x) {
        const std::size_t flip = ((x >> il) & 1) << (1 - il);
        if (Permute(o.rows, {0, 1}, x) != (x ^ flip)) return false;
      }
      if (((block_out >> qb) & 1) != 0) return false;
      r.swaps = true;
      r.swap_bit = slot(qb);
      for (std::size_t l = 0; l < 4; ++l) r.swap_lanes[l] = ((l >> ql) & 1) ? -1 : 0;
      swap_qubits = m;
    }
  }
  // The amplitude at slot c moves to in[c] before the rotations: slot in[c]
  // reads what slot c held. After them slot c goes to outp[c].
  for (std::size_t c = 0; c < slots; ++c) {
    r.load[in[c]] = offset[c];
    r.store[c] = offset[outp[c]];
  }
  RotationKQ::LanePermutation(lane_in, r.lane_in);
  RotationKQ::LanePermutation(lane_out, r.lane_out);
  for (std::size_t l = 0; l < 4; ++l) {
    r.lane_in_moves = r.lane_in_moves || lane_in[l] != l;
    r.lane_out_moves = r.lane_out_moves || lane_out[l] != l;
  }
  return true;
}

inline void EmitPass(const Pass& p, const std::vector<RealOp>& real, std::vector<FusedOp>& out) {
  FusedOp op;
  for (std::size_t q = 0; q < 64; ++q)
    if ((p.qubits >> q) & 1) op.qubits.push_back(q);
  if (BuildRotation(p, real, op.rotation)) {
    op.kind = FusedOp::Kind::Rotations;
    out.push_back(std::move(op));
    return;
  }
  op.rotation = {};
  const std::size_t dim = std::size_t{1} << op.qubits.size();
  op.kind = FusedOp::Kind::Dense;
  op.values.assign(dim * dim, Complex(0.0));
  for (std::size_t i = 0; i < dim; ++i) op.values[i * dim + i] = 1.0;
  for (const auto& [i, after] : p.ops) {
    FusionGate g;
    g.qubits = real[i].qubits;
    g.rows = real[i].rows;
    fusion::LeftMultiply(op.values, op.qubits, g);
  }
  out.push_back(std::move(op));
}

// Groups a stage's real ops into passes. Open passes have disjoint qubits,
// so they commute; an op joins the passes it touches when the union still
// fits one pass, and otherwise closes them first.
inline void EmitReal(const std::vector<RealOp>& real, std::size_t num_qubits, std::vector<FusedOp>& out,
                     std::size_t max_qubits = 3) {
  max_qubits = std::min(max_qubits, kernels::RotationKQ::kMaxQubits);
  const std::uint64_t lanes = num_qubits >= 2 ? 3 : 1;
  std::vector<Pass> open;
  for (std::size_t i = 0; i < real.size(); ++i) {
    const RealOp& o = real[i];
    std::uint64_t q = Mask(o.qubits);
    if ((q & lanes) != 0) q |= lanes;
    Pass merged;
    merged.qubits = q;
    std::vector<std::size_t> hits;
    for (std::size_t p = 0; p < open.size(); ++p)
      if ((open[p].qubits & q) != 0) {
        hits.push_back(p);
        merged.qubits |= open[p].qubits;
        merged.rotated |= open[p].rotated;
        merged.closed |= open[p].closed;
      }
    const std::uint64_t own = Mask(o.qubits);
    bool fits;
    if ((merged.qubits & lanes) != 0)
      fits = std::popcount(merged.qubits & ~lanes) <= 1;
    else
      fits = std::popcount(merged.qubits) <= static_cast<int>(max_qubits) &&
             (o.permutation || ((merged.rotated | merged.closed) & own) == 0);
    if (!fits) {
      for (std::size_t p : hits) EmitPass(open[p], real, out);
      for (std::size_t j = hits.size(); j-- > 0;) open.erase(open.begin() + static_cast<long>(hits[j]));
      hits.clear();
      merged = Pass{};
      merged.qubits = q;
    }
    for (std::size_t p : hits) merged.ops.insert(merged.ops.end(), open[p].ops.begin(), open[p].ops.end());
    bool after = false;
    if (o.permutation) {
      after = ((merged.rotated | merged.closed) & own) != 0;
      if (after) merged.closed |= own;
    } else {
      merged.rotated |= own;
    }
    merged.ops.emplace_back(i, after);
    for (std::size_t j = hits.size(); j-- > 0;) open.erase(open.begin() + static_cast<long>(hits[j]));
    open.push_back(std::move(merged));
  }
  // What is still open commutes: neighbours share a pass where the kernel
  // takes their qubits together (the lanes with a pair, a lone qubit with a
  // pair), saving a trip through the state.
  std::sort(open.begin(), open.end(),
            [](const Pass& a, const Pass& b) { return std::countr_zero(a.qubits) < std::countr_zero(b.qubits); });
  std::vector<Pass> packed;
  for (Pass& p : open) {
    if (!packed.empty()) {
      Pass& last = packed.back();
      const std::uint64_t both = last.qubits | p.qubits;
      const bool lane = (both & 3) != 0;
      const std::size_t block = static_cast<std::size_t>(std::popcount(both & ~std::uint64_t{3}));
      // Three block qubits from 24 up are eight streams at least 256 MiB
      // apart: the 26-qubit layered circuit took 13.7-14.4 s with (23, 24, 25) in
      // one pass and 12.0-12.6 s with it split in two; at 24 qubits the pass
      // (21, 22, 23) is worth keeping (2.18-2.36 s against 2.25-2.62 s).
      const bool far = static_cast<std::size_t>(63 - std::countl_zero(both)) >= 24;
      if (block <= (lane ? kernels::RotationKQ::kMaxLaneQubits : far ? 2 : max_qubits)) {
        last.qubits = both;
        last.rotated |= p.rotated;
        last.closed |= p.closed;
        last.ops.insert(last.ops.end(), p.ops.begin(), p.ops.end());
        continue;
      }
    }
    packed.push_back(std::move(p));
  }
  for (const Pass& p : packed) EmitPass(p, real, out);
}

// Takes the factors that fit the windows of one DiagonalWindowsKQ out of
// diag and emits that pass, when they span more qubits than one table holds.
inline void EmitWindows(std::vector<FusionGate>& diag, const FusionLimits& limits, std::size_t num_qubits,
                        std::vector<FusedOp>& out, std::size_t width = kernels::DiagonalWindowsKQ::kWidth) {
  if (num_qubits < 3) return;
  using Windows = kernels::DiagonalWindowsKQ;
  const auto windows = Windows::Windows(num_qubits, width);
  std::vector<std::size_t> home(diag.size(), windows.size());
  std::uint64_t span = 0;
  for (std::size_t i = 0; i < diag.size(); ++i) {
    const std::uint64_t m = Mask(diag[i].qubits);
    for (std::size_t w = 0; w < windows.size() && home[i] == windows.size(); ++w) {
      const std::uint64_t inside =
          ((std::uint64_t{1} << windows[w].second) - 1) & ~((std::uint64_t{1} << windows[w].first) - 1);
      if ((m & ~inside) == 0) home[i] = w, span |= m;
    }
  }
  if (static_cast<std::size_t>(std::popcount(span)) <= limits.diagonal) return;
  FusedOp op;
  op.kind = FusedOp::Kind::Windows;
  Windows& k = op.windows;
  k.low = windows[0].second;
  std::vector<std::vector<Complex>> t(windows.size());
  for (std::size_t w = 0; w < windows.size(); ++w)
    t[w].assign(std::size_t{1} << (windows[w].second - windows[w].first), Complex(1.0));
  std::vector<FusionGate> rest;
  for (std::size_t i = 0; i < diag.size(); ++i) {
    if (home[i] == windows.size()) {
      rest.push_back(std::move(diag[i]));
      continue;
    }
    const FusionGate& f = diag[i];
    std::size_t bit[64];
    for (std::size_t j = 0; j < f.qubits.size(); ++j) bit[j] = f.qubits[j] - windows[home[i]].first;
    MultiplyFactor(t[home[i]], bit, f);
  }
  diag = std::move(rest);
  k.table.resize(t[0].size() / 4);
  for (std::size_t x = 0; x < t[0].size(); ++x) {
    k.table[x >> 2].re[x & 3] = t[0][x].real();
    k.table[x >> 2].im[x & 3] = t[0][x].imag();
  }
  for (std::size_t w = 1; w < windows.size(); ++w)
    k.high.push_back({windows[w].first, windows[w].second - windows[w].first, std::move(t[w])});
  out.push_back(std::move(op));
}

// Diagonals all commute: packed in order of their lowest qubit into tables
// of at most limits.diagonal qubits, so neighbouring factors share a pass.
inline void EmitDiagonal(std::vector<FusionGate> diag, const FusionLimits& limits, std::size_t num_qubits,
                         std::vector<FusedOp>& out) {
  auto low = [](const FusionGate& g) { return *std::min_element(g.qubits.begin(), g.qubits.end()); };
  EmitWindows(diag, limits, num_qubits, out);
  std::stable_sort(diag.begin(), diag.end(), [&](const FusionGate& a, const FusionGate& b) { return low(a) < low(b); });
  const std::size_t width = std::max<std::size_t>(limits.diagonal, 1);
  for (std::size_t i = 0; i < diag.size();) {
    std::uint64_t mask = Mask(diag[i].qubits);
    std::size_t j = i + 1;
    while (j < diag.size() && static_cast<std::size_t>(std::popcount(mask | Mask(diag[j].qubits))) <= width)
      mask |= Mask(diag[j++].qubits);
    FusedOp op;
    op.kind = FusedOp::Kind::Diagonal;
    for (std::size_t q = 0; q < 64; ++q)
      if ((mask >> q) & 1) op.qubits.push_back(q);
    const std::size_t dim = std::size_t{1} << op.qubits.size();
    op.values.assign(dim, Complex(1.0));
    for (std::size_t k = i; k < j; ++k) {
      const FusionGate& f = diag[k];
      std::size_t bit[64];
      for (std::size_t j = 0; j < f.qubits.size(); ++j)
        bit[j] =
            static_cast<std::size_t>(std::find(op.qubits.begin(), op.qubits.end(), f.qubits[j]) - op.qubits.begin());
      MultiplyFactor(op.values, bit, f);
    }
    out.push_back(std::move(op));
    i = j;
  }
}

}  // namespace rotation

// The flush as rotation passes and diagonal tables, or nothing when it holds
// a gate of another kind. Every op is a kernel (no single gates).
inline std::optional<std::vector<FusedOp>> PlanRotations(const std::vector<FusionGate>& gates,
                                                         const FusionLimits& limits, std::size_t num_qubits) {
  const auto stages = rotation::BuildStages(gates, limits);
  if (!stages) return std::nullopt;
  std::vector<FusedOp> out;
  for (const rotation::Stage& s : *stages) {
    rotation::EmitDiagonal(s.diag, limits, num_qubits, out);
    rotation::EmitReal(s.real, num_qubits, out, limits.rotation);
  }
  return out;
}

}  // namespace orbitra
