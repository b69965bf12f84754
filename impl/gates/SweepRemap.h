#pragma once

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "impl/gates/Prefetch.h"
#include "impl/gates/SweepKQ.h"
#include "impl/state/AmplitudeBlock.h"
#include "support/ParallelFor.h"
#include "support/ThreadPool.h"

namespace orbitra::kernels {

// Exchanges index bits low[i] and high[i] of the whole state, low[i] inside
// a chunk of 2^chunk_bits blocks and high[i] above it (block bit positions,
// the amplitude bit minus 2). Seen per tile (the blocks that differ only in
// chunk bits and the high bits), row v is the chunk whose high bits read v
// and piece (v, u) the part of it whose low bits read u: the exchange swaps
// piece (v, u) with piece (u, v).
struct BitSwapKQ {
  std::vector<std::size_t> low, high;
  std::size_t chunk_bits = 0;

  std::size_t K() const { return low.size(); }
  std::uint64_t LowMask() const { return Mask(low); }
  std::uint64_t HighMask() const { return Mask(high); }
  static std::uint64_t Mask(const std::vector<std::size_t>& bits) {
    std::uint64_t m = 0;
    for (std::size_t b : bits) m |= std::uint64_t{1} << b;
    return m;
  }
  static std::size_t Deposit(std::size_t v, const std::vector<std::size_t>& bits) {
    std::size_t x = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) x |= ((v >> i) & 1) << bits[i];
    return x;
  }
  // Spreads t over the set bits of mask, lowest first.
  static std::size_t DepositMask(std::size_t t, std::uint64_t mask) {
    std::size_t x = 0;
    for (std::size_t i = 0; mask != 0; ++i, mask &= mask - 1) x |= ((t >> i) & 1) << std::countr_zero(mask);
    return x;
  }
  // Memory passes: the pieces that move are read and written once.
  double Passes() const { return 1.0 - 1.0 / static_cast<double>(std::size_t{1} << K()); }
};

namespace remap {

inline void SwapBlocks(AmplitudeBlock* a, AmplitudeBlock* b, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    PrefetchAhead<2048>(a + i);
    PrefetchAhead<2048>(b + i);
    const __m256d ar = _mm256_load_pd(a[i].re), ai = _mm256_load_pd(a[i].im);
    const __m256d br = _mm256_load_pd(b[i].re), bi = _mm256_load_pd(b[i].im);
    _mm256_store_pd(a[i].re, br);
    _mm256_store_pd(a[i].im, bi);
    _mm256_store_pd(b[i].re, ar);
    _mm256_store_pd(b[i].im, ai);
  }
}

// Swaps pieces (v, u) and (u, v) of the tile at block base.
inline void ExchangePieces(const BitSwapKQ& s, AmplitudeBlock* d, std::size_t base, std::size_t v, std::size_t u) {
  const std::uint64_t low = s.LowMask();
  const std::size_t run = std::size_t{1} << std::countr_zero(low);
  const std::uint64_t starts = ((std::uint64_t{1} << s.chunk_bits) - 1) & ~low & ~std::uint64_t(run - 1);
  AmplitudeBlock* a = d + base + BitSwapKQ::Deposit(v, s.high) + BitSwapKQ::Deposit(u, s.low);
  AmplitudeBlock* b = d + base + BitSwapKQ::Deposit(u, s.high) + BitSwapKQ::Deposit(v, s.low);
  std::uint64_t x = 0;
  do {
    SwapBlocks(a + x, b + x, run);
    x = ((x | ~starts) + 1) & starts;
  } while (x != 0);
}

inline std::uint64_t OuterMask(const BitSwapKQ& s, std::size_t nblocks) {
  const std::uint64_t all = nblocks - 1, chunk = (std::uint64_t{1} << s.chunk_bits) - 1;
  return all & ~chunk & ~s.HighMask();
}

}  // namespace remap

// The exchange alone, over all tiles; pairs spread over the pool.
inline void SweepBitSwap(const BitSwapKQ& s, AmplitudeBlock* d, std::size_t nblocks) {
  const std::size_t k = s.K(), rows = std::size_t{1} << k;
  const std::uint64_t outer = remap::OuterMask(s, nblocks);
  const std::size_t tiles = nblocks >> (s.chunk_bits + k);
  const std::size_t piece = std::size_t{1} << (s.chunk_bits - k);
  ParallelFor(tiles * rows * rows, std::max<std::size_t>(1, kGrainBlocks / piece), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t u = i % rows, v = (i / rows) % rows, t = i / (rows * rows);
      if (u > v) remap::ExchangePieces(s, d, BitSwapKQ::DepositMask(t, outer), v, u);
    }
  });
}

// The exchange with work on each chunk of the new order: row v is complete
// once its pieces from the rows after it came in (those before it did so
// at their own turn), and chunk(first block, blocks) then runs while the
// row is in cache. Tiles spread over the pool. Memory passes: the rows once,
// and the pieces from later rows a second time.
template <class Chunk>
void SweepBitSwapThen(const BitSwapKQ& s, AmplitudeBlock* d, std::size_t nblocks, Chunk&& chunk) {
  const std::size_t k = s.K(), rows = std::size_t{1} << k;
  const std::uint64_t outer = remap::OuterMask(s, nblocks);
  const std::size_t tiles = nblocks >> (s.chunk_bits + k), chunk_blocks = std::size_t{1} << s.chunk_bits;
  ParallelFor(tiles, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const std::size_t base = BitSwapKQ::DepositMask(t, outer);
      for (std::size_t v = 0; v < rows; ++v) {
        for (std::size_t u = v + 1; u < rows; ++u) remap::ExchangePieces(s, d, base, v, u);
        const std::size_t first = base + BitSwapKQ::Deposit(v, s.high);
        chunk(d + first, chunk_blocks, first);
      }
    }
  });
}

inline double BitSwapThenPasses(const BitSwapKQ& s) {
  return 1.0 + s.Passes() / 2;
}

}  // namespace orbitra::kernels
