#pragma once

// Which index bits a distributed state exchanges between ranks, and when.
// Each of 2^g ranks holds 2^L amplitudes: physical positions [0, L) index the
// slice, position L + j is bit j of the rank. A gate's non-diagonal targets
// must sit at local positions; controls and diagonal targets may stay global
// (a rank knows its own bits). Bringing a global qubit in swaps its position
// with a local one: each rank trades half its slice with its partner, which
// is the cost this plan keeps low.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orbitra::global_plan {

// Where each logical qubit lives.
struct Layout {
  std::size_t local = 0;              // L: positions [0, local) are local, the rest global
  std::vector<std::size_t> position;  // logical qubit -> physical position (a permutation of [0, n))

  static Layout Identity(std::size_t n, std::size_t local) {
    Layout l;
    l.local = local;
    l.position.resize(n);
    std::iota(l.position.begin(), l.position.end(), std::size_t{0});
    return l;
  }
  std::size_t Qubits() const { return position.size(); }
  // The logical qubit at physical position pos.
  std::size_t LogicalAt(std::size_t pos) const {
    const auto it = std::find(position.begin(), position.end(), pos);
    if (it == position.end()) throw std::out_of_range("no qubit at position " + std::to_string(pos));
    return static_cast<std::size_t>(it - position.begin());
  }
  bool IsLocal(std::size_t logical) const { return position.at(logical) < local; }
  bool IsIdentity() const {
    for (std::size_t q = 0; q < position.size(); ++q)
      if (position[q] != q) return false;
    return true;
  }
  // The logical qubits at positions a and b trade places.
  void Swap(std::size_t a, std::size_t b) {
    const std::size_t qa = LogicalAt(a), qb = LogicalAt(b);
    position[qa] = b;
    position[qb] = a;
  }
};

// What one gate of a flush needs: logical qubits that must be local
// (targets of a non-diagonal gate), and those it touches that may stay
// global (controls, targets of a diagonal gate).
struct GateNeed {
  std::vector<std::size_t> local;
  std::vector<std::size_t> any;
};

// Swap the logical qubits at physical positions a < b before gate `before`
// (b global: an exchange between ranks; both local: a local SWAP pass).
struct PositionSwap {
  std::size_t before;
  std::size_t a, b;
  bool operator==(const PositionSwap&) const = default;
};

namespace detail {

inline void CheckLayout(const Layout& layout) {
  const std::size_t n = layout.position.size();
  if (layout.local > n)
    throw std::invalid_argument("layout has " + std::to_string(layout.local) + " local positions but only " +
                                std::to_string(n) + " qubits");
  std::vector<char> seen(n, 0);
  for (std::size_t p : layout.position) {
    if (p >= n || seen[p]) throw std::invalid_argument("layout positions are not a permutation of [0, n)");
    seen[p] = 1;
  }
}

// Position -> logical qubit, kept beside the layout while planning.
inline std::vector<std::size_t> Inverse(const Layout& layout) {
  std::vector<std::size_t> at(layout.position.size());
  for (std::size_t q = 0; q < at.size(); ++q) at[layout.position[q]] = q;
  return at;
}

inline void SwapPositions(Layout& layout, std::vector<std::size_t>& at, std::size_t a, std::size_t b) {
  std::swap(at[a], at[b]);
  layout.position[at[a]] = a;
  layout.position[at[b]] = b;
}

}  // namespace detail

// The swaps a flush needs so that every gate finds its `local` qubits local,
// with as few exchanges as the gate order allows: a global qubit comes in
// only when a gate needs it, and the local qubit sent out in its place is the
// one whose next `local` need lies farthest ahead (Belady's rule), the
// highest position on ties since the top of the slice trades as contiguous
// halves. The current gate's `local` qubits never leave; positions below
// min_local (inside a 64-byte block) never go global. When a gate needs more
// qubits in [min_local, L) than are free there, some of its qubits already in
// that range first move below min_local by local swaps. Swaps with the same
// `before` apply in order. `layout` ends as the layout after the flush.
inline std::vector<PositionSwap> PlanGlobalSwaps(Layout& layout, const std::vector<GateNeed>& gates,
                                                 std::size_t min_local = 2) {
  detail::CheckLayout(layout);
  const std::size_t n = layout.position.size(), local = layout.local;
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

  // uses[q]: the gates that need q local, in order.
  std::vector<std::vector<std::size_t>> uses(n);
  for (std::size_t i = 0; i < gates.size(); ++i) {
    std::size_t distinct = 0;
    for (std::size_t q : gates[i].local) {
      if (q >= n)
        throw std::invalid_argument("gate " + std::to_string(i) + " names qubit " + std::to_string(q) + " of " +
                                    std::to_string(n));
      if (uses[q].empty() || uses[q].back() != i) {
        uses[q].push_back(i);
        ++distinct;
      }
    }
    for (std::size_t q : gates[i].any)
      if (q >= n)
        throw std::invalid_argument("gate " + std::to_string(i) + " names qubit " + std::to_string(q) + " of " +
                                    std::to_string(n));
    if (distinct > local)
      throw std::invalid_argument("gate " + std::to_string(i) + " needs " + std::to_string(distinct) +
                                  " local qubits and the slice has " + std::to_string(local));
  }
  std::vector<PositionSwap> swaps;
  if (local == n) return swaps;

  std::vector<std::size_t> at = detail::Inverse(layout);
  auto next_use = [&](std::size_t q, std::size_t i) {
    const auto it = std::upper_bound(uses[q].begin(), uses[q].end(), i);
    return it == uses[q].end() ? kNever : *it;
  };
  auto swap = [&](std::size_t before, std::size_t a, std::size_t b) {
    swaps.push_back({before, a, b});
    detail::SwapPositions(layout, at, a, b);
  };
  std::vector<char> needed(n, 0);
  for (std::size_t i = 0; i < gates.size(); ++i) {
    const std::vector<std::size_t>& need = gates[i].local;
    for (std::size_t q : need) needed[q] = 1;
    for (std::size_t q : need) {
      if (layout.position[q] < local) continue;  // local already, or brought in above (a repeat)
      if (local <= min_local)
        throw std::invalid_argument("gate " + std::to_string(i) + " needs global qubit " + std::to_string(q) +
                                    " local, but no local position is at or above " + std::to_string(min_local) +
                                    " to exchange with (the slice has " + std::to_string(local) + ")");
      std::size_t out = kNever, out_next = 0;
      for (std::size_t p = min_local; p < local; ++p) {
        if (needed[at[p]]) continue;
        const std::size_t next = next_use(at[p], i);
        if (out == kNever || next >= out_next) out = p, out_next = next;
      }
      if (out == kNever) {
        // Every position that may go global holds a qubit this gate needs:
        // the one at min_local moves below it, in place of a qubit the gate
        // does not need (there is one, as the gate fits in the slice).
        std::size_t down = min_local;
        while (needed[at[down - 1]]) --down;
        swap(i, down - 1, min_local);
        out = min_local;
      }
      swap(i, out, layout.position[q]);
    }
    for (std::size_t q : need) needed[q] = 0;
  }
  return swaps;
}

// The swaps that bring `layout` back to the identity (logical q at position
// q), in order: exchanges, then local swaps. Each exchange puts a qubit at
// its home global position, except that a cycle of qubits wholly on global
// positions must first pass through the slice, at one exchange more. That
// is the least there is: an exchange per global position out of place plus
// one per such cycle; and n minus the permutation's cycles plus two per such
// cycle in all (the swap that joins it to the slice adds one cycle to
// undo). A qubit with a global home below min_local first moves up by a
// local swap.
inline std::vector<std::pair<std::size_t, std::size_t>> PlanToIdentity(Layout& layout, std::size_t min_local = 2) {
  detail::CheckLayout(layout);
  const std::size_t n = layout.position.size(), local = layout.local;
  std::vector<std::size_t> at = detail::Inverse(layout);
  std::vector<std::pair<std::size_t, std::size_t>> swaps;
  auto swap = [&](std::size_t a, std::size_t b) {
    swaps.emplace_back(std::min(a, b), std::max(a, b));
    detail::SwapPositions(layout, at, a, b);
  };
  for (;;) {
    // A global position whose qubit is local comes home in one exchange;
    // the top position first.
    std::size_t home = n, wrong = n;
    for (std::size_t p = n; p-- > local;) {
      if (at[p] == p) continue;
      wrong = p;
      if (layout.position[p] < local) {
        home = p;
        break;
      }
    }
    if (wrong == n) break;
    if (local <= min_local)
      throw std::invalid_argument("no local position is at or above " + std::to_string(min_local) +
                                  " to bring the global qubits home through (the slice has " + std::to_string(local) +
                                  ")");
    if (home == n) {
      // Only cycles wholly on global positions are left: one of them passes
      // through the top of the slice.
      swap(local - 1, wrong);
      continue;
    }
    std::size_t from = layout.position[home];
    if (from < min_local) {
      // Lift it, onto the position of the qubit that belongs where it sits
      // when there is one (that swap puts a qubit home too).
      std::size_t up = local - 1;
      for (std::size_t p = min_local; p < local; ++p)
        if (at[p] == from) up = p;
      swap(from, up);
      from = up;
    }
    swap(from, home);
  }
  for (std::size_t p = 0; p < local; ++p)
    if (at[p] != p) swap(p, layout.position[p]);
  return swaps;
}

// How many of `swaps` are exchanges between ranks (b global).
inline std::size_t CountExchanges(const std::vector<PositionSwap>& swaps, std::size_t local) {
  return static_cast<std::size_t>(
      std::count_if(swaps.begin(), swaps.end(), [local](const PositionSwap& s) { return s.b >= local; }));
}

}  // namespace orbitra::global_plan
