#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "impl/plan/GateFusion.h"

namespace orbitra::remap {

// Which index bit (physical) holds which qubit (logical). The state keeps
// the host's order (physical = logical) between flushes.
struct Layout {
  std::vector<std::size_t> phys, logical;

  explicit Layout(std::size_t n) : phys(n), logical(n) {
    for (std::size_t q = 0; q < n; ++q) phys[q] = logical[q] = q;
  }
  // Exchanges the qubits at physical bits a and b.
  void Swap(std::size_t a, std::size_t b) {
    std::swap(logical[a], logical[b]);
    phys[logical[a]] = a;
    phys[logical[b]] = b;
  }
};

// Gates under one layout, after exchanging physical bits (chunk bit, high
// bit) pairwise; the gates name physical bits.
struct Segment {
  std::vector<std::pair<std::size_t, std::size_t>> swaps;
  std::vector<FusionGate> gates;
};

// A flush as segments; the last ones take the state back to the host's
// order.
struct Schedule {
  std::vector<Segment> segments;
};

inline FusionGate Relabel(const FusionGate& g, const Layout& layout) {
  FusionGate out = g;
  for (std::size_t& q : out.qubits) q = layout.phys[q];
  return out;
}

inline FusionGate SwapGate(std::size_t a, std::size_t b) {
  FusionGate g;
  g.qubits = {a, b};
  g.rows.assign(16, Complex(0.0));
  g.rows[0] = g.rows[1 * 4 + 2] = g.rows[2 * 4 + 1] = g.rows[15] = 1.0;
  return g;
}

// Plans a flush over n qubits with chunks of 2^chunk qubits. Gates run in
// segments: each takes, in program order, every gate whose qubits are all in
// the chunk (diagonal gates anywhere) and that follows no gate held back on a
// shared qubit. Between segments the qubits of the held-back gates, in order
// of need, are brought into the chunk in exchange for qubits not needed.
// Qubits 0 and 1 stay in place (they select lanes inside a block). Each
// exchange pairs chunk bits with high bits. Nothing when no gate lies above
// the chunk, a gate is opaque, or some held-back gate cannot be brought in.
inline std::optional<Schedule> ScheduleRemap(const std::vector<FusionGate>& gates, std::size_t n, std::size_t chunk) {
  if (n <= chunk || chunk < 3 || n > 64) return std::nullopt;
  for (const FusionGate& g : gates)
    if (g.opaque || g.qubits.size() > chunk - 2) return std::nullopt;
  Layout layout(n);
  Schedule out;
  std::vector<std::size_t> pending(gates.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  std::vector<std::pair<std::size_t, std::size_t>> swaps;
  // Each exchange costs about a pass: segments of a few gates never pay,
  // and stopping early keeps the scan over held-back gates from growing
  // with the square of a long flush.
  const std::size_t cap = gates.size() / 4 + 8;
  for (bool first = true;; first = false) {
    Segment seg;
    seg.swaps = std::move(swaps);
    std::vector<std::size_t> held;
    std::uint64_t blocked = 0;
    for (std::size_t i : pending) {
      const FusionGate& g = gates[i];
      std::uint64_t m = 0;
      bool local = true;
      for (std::size_t q : g.qubits) {
        m |= std::uint64_t{1} << q;
        local = local && layout.phys[q] < chunk;
      }
      if ((m & blocked) == 0 && (local || g.diagonal)) {
        seg.gates.push_back(Relabel(g, layout));
        continue;
      }
      held.push_back(i);
      blocked |= m;
    }
    if (first && held.empty()) return std::nullopt;
    if (!first && seg.gates.empty()) return std::nullopt;
    if (!first || !seg.gates.empty()) out.segments.push_back(std::move(seg));
    if (held.empty()) break;
    if (out.segments.size() > cap) return std::nullopt;
    // The qubits the held-back gates need, in order, while they fit.
    std::vector<char> wanted(n, 0);
    std::size_t used = 0;
    for (std::size_t i : held) {
      const FusionGate& g = gates[i];
      if (g.diagonal) continue;
      std::size_t more = 0;
      for (std::size_t q : g.qubits) more += !wanted[q] && layout.phys[q] >= 2;
      if (used + more > chunk - 2) break;
      for (std::size_t q : g.qubits) wanted[q] = 1;
      used += more;
    }
    std::vector<char> free_bit(chunk, 0);  // chunk bits whose qubit may leave
    for (std::size_t p = 2; p < chunk; ++p) free_bit[p] = !wanted[layout.logical[p]];
    for (std::size_t i : held)
      for (std::size_t q : gates[i].qubits) {
        const std::size_t h = layout.phys[q];
        if (!wanted[q] || h < chunk) continue;
        // The qubit whose home is h goes home when it may leave; otherwise
        // a qubit whose home is in the chunk (the way back stays one
        // exchange), from the highest bit down (longer runs for the
        // exchange); otherwise any.
        std::size_t l = layout.phys[h] < chunk && free_bit[layout.phys[h]] ? layout.phys[h] : 0;
        for (std::size_t p = chunk; l == 0 && p-- > 2;)
          if (free_bit[p] && layout.logical[p] < chunk) l = p;
        for (std::size_t p = chunk; l == 0 && p-- > 2;)
          if (free_bit[p]) l = p;
        if (l == 0) continue;
        free_bit[l] = 0;
        swaps.emplace_back(l, h);
        layout.Swap(l, h);
      }
    if (swaps.empty()) return std::nullopt;
    pending = std::move(held);
  }
  if (out.segments.size() == 1 && out.segments[0].swaps.empty()) return std::nullopt;
  // Back to the host's order: each round sends every high bit's qubit that
  // sits in the chunk home (what it displaces comes in); when none sits
  // there but some high bit holds another's qubit, a round brings those in.
  // Then swaps inside the chunk put its own qubits home.
  for (std::size_t round = 0; round <= n; ++round) {
    Segment back;
    for (std::size_t p = 2; p < chunk; ++p)
      if (const std::size_t e = layout.logical[p]; e >= chunk) {
        back.swaps.emplace_back(p, e);
        layout.Swap(p, e);
      }
    for (std::size_t h = chunk, p = chunk; back.swaps.empty() && h < n; ++h) {
      if (layout.logical[h] < chunk || layout.logical[h] == h) continue;
      if (p == 2) break;
      back.swaps.emplace_back(--p, h);
      layout.Swap(p, h);
    }
    if (back.swaps.empty()) break;
    out.segments.push_back(std::move(back));
  }
  for (std::size_t p = 2; p < chunk; ++p) {
    if (layout.logical[p] == p) continue;
    const std::size_t from = layout.phys[p];
    out.segments.back().gates.push_back(SwapGate(p, from));
    layout.Swap(p, from);
  }
  for (std::size_t q = 0; q < n; ++q)
    if (layout.phys[q] != q) return std::nullopt;
  return out;
}

}  // namespace orbitra::remap
