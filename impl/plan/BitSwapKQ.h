#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// Memory passes of the exchange fused with work on each chunk
// (SweepBitSwapThen): the rows once, the pieces from later rows again.
inline double BitSwapThenPasses(const BitSwapKQ& s) {
  return 1.0 + s.Passes() / 2;
}

}  // namespace orbitra::kernels
