#pragma once

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "impl/gates/SweepKQ.h"
#include "impl/plan/BitSwapKQ.h"
#include "impl/state/AmplitudeBlock.h"
#include "support/ParallelFor.h"
#include "support/ThreadPool.h"

namespace orbitra::kernels {

namespace remap {

// Block offsets of each row (high bits) and of each piece in a row (low bits).
struct Offsets {
  std::vector<std::size_t> low, high;
  explicit Offsets(const BitSwapKQ& s) : low(std::size_t{1} << s.K()), high(low.size()) {
    for (std::size_t v = 0; v < low.size(); ++v) {
      low[v] = BitSwapKQ::Deposit(v, s.low);
      high[v] = BitSwapKQ::Deposit(v, s.high);
    }
  }
};

inline void SwapBlocks(AmplitudeBlock* a, AmplitudeBlock* b, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const __m256d ar = _mm256_load_pd(a[i].re), ai = _mm256_load_pd(a[i].im);
    const __m256d br = _mm256_load_pd(b[i].re), bi = _mm256_load_pd(b[i].im);
    _mm256_store_pd(a[i].re, br);
    _mm256_store_pd(a[i].im, bi);
    _mm256_store_pd(b[i].re, ar);
    _mm256_store_pd(b[i].im, ai);
  }
}

// Swaps pieces (v, u) and (u, v) of the tile at block base for every
// pair of rows v < u with v in [v0, v1) and u in [u0, u1), run by run: the
// pieces of one run position in a group of rows are neighbours.
inline void ExchangePieces(const BitSwapKQ& s, const Offsets& o, AmplitudeBlock* d, std::size_t v0, std::size_t v1,
                           std::size_t u0, std::size_t u1) {
  const std::uint64_t low = s.LowMask();
  const std::size_t run = std::size_t{1} << std::countr_zero(low);
  const std::uint64_t starts = ((std::uint64_t{1} << s.chunk_bits) - 1) & ~low & ~std::uint64_t(run - 1);
  std::uint64_t x = 0;
  do {
    for (std::size_t v = v0; v < v1; ++v) {
      AmplitudeBlock* const a = d + o.high[v] + x;
      AmplitudeBlock* const b = d + o.low[v] + x;
      for (std::size_t u = std::max(v + 1, u0); u < u1; ++u) SwapBlocks(a + o.low[u], b + o.high[u], run);
    }
    x = ((x | ~starts) + 1) & starts;
  } while (x != 0);
}

inline std::uint64_t OuterMask(const BitSwapKQ& s, std::size_t nblocks) {
  const std::uint64_t all = nblocks - 1, chunk = (std::uint64_t{1} << s.chunk_bits) - 1;
  return all & ~chunk & ~s.HighMask();
}

}  // namespace remap

// Rows are taken in groups of 2^kGroupBits: the partners of a piece in a
// group of rows lie side by side in the other rows, so the exchange reads
// runs of a group's pieces rather than single pieces a chunk apart (a
// 26-qubit exchange of ten bits with pieces of one block took 5.1 times a
// streaming pass in row order).
// The exchange alone takes groups of 2^kGroupBits rows; the exchange with
// work on each chunk groups of 2^kWorkGroupBits, whose chunks must still be
// in cache when the work reaches them.
inline constexpr std::size_t kGroupBits = 5, kWorkGroupBits = 3;

namespace remap {

// Exchanges the pairs (v, u), u > v, of rows v in group g with every u in
// groups from g on.
inline void ExchangeGroup(const BitSwapKQ& s, const Offsets& o, AmplitudeBlock* d, std::size_t g, std::size_t group) {
  const std::size_t rows = std::size_t{1} << s.K();
  for (std::size_t h = g; h < rows / group; ++h)
    ExchangePieces(s, o, d, g * group, (g + 1) * group, h * group, (h + 1) * group);
}

}  // namespace remap

// The exchange alone, over all tiles; groups of rows spread over the pool.
inline void SweepBitSwap(const BitSwapKQ& s, AmplitudeBlock* d, std::size_t nblocks) {
  const std::size_t k = s.K(), rows = std::size_t{1} << k, group = std::min(rows, std::size_t{1} << kGroupBits),
                    groups = rows / group;
  const std::uint64_t outer = remap::OuterMask(s, nblocks);
  const std::size_t tiles = nblocks >> (s.chunk_bits + k);
  const remap::Offsets offsets(s);
  // Group g exchanges about (groups - g) shares: interleaved so that each
  // thread's share of the work is even.
  ParallelFor(tiles * groups, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t t = i / groups, j = i % groups, g = j % 2 == 0 ? j / 2 : groups - 1 - j / 2;
      remap::ExchangeGroup(s, offsets, d + BitSwapKQ::DepositMask(t, outer), g, group);
    }
  });
}

// The exchange with work on each chunk of the new order: a group of rows is
// complete once its pieces from the rows after it came in (those before it
// did so at their own turn), and chunk(first block, blocks) then runs on
// each of its rows while they are in cache. Tiles spread over the pool.
// Memory passes: the rows once, and the pieces from later rows a second
// time.
template <class Chunk>
void SweepBitSwapThen(const BitSwapKQ& s, AmplitudeBlock* d, std::size_t nblocks, Chunk&& chunk) {
  const std::size_t k = s.K(), rows = std::size_t{1} << k, group = std::min(rows, std::size_t{1} << kWorkGroupBits);
  const std::uint64_t outer = remap::OuterMask(s, nblocks);
  const std::size_t tiles = nblocks >> (s.chunk_bits + k), chunk_blocks = std::size_t{1} << s.chunk_bits;
  const remap::Offsets offsets(s);
  ParallelFor(tiles, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const std::size_t base = BitSwapKQ::DepositMask(t, outer);
      for (std::size_t g = 0; g < rows / group; ++g) {
        remap::ExchangeGroup(s, offsets, d + base, g, group);
        for (std::size_t v = g * group; v < (g + 1) * group; ++v) {
          const std::size_t first = base + offsets.high[v];
          chunk(d + first, chunk_blocks, first);
        }
      }
    }
  });
}

}  // namespace orbitra::kernels
