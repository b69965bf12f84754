#pragma once

#include <array>
#include <cstdint>

namespace orbitra::rng {

// Vector instruction set a generator is laid out for.
enum class SIMD_ABI : int { AVX2 = 0 };

using Xoshiro256State = std::array<std::uint64_t, 4>;

constexpr std::uint64_t Rotl(std::uint64_t x, int k) noexcept {
  return (x << k) | (x >> (64 - k));
}

// One xoshiro256 state transition.
constexpr void Xoshiro256Step(Xoshiro256State& x) noexcept {
  const std::uint64_t t = x[1] << 17;
  x[2] ^= x[0];
  x[3] ^= x[1];
  x[1] ^= x[2];
  x[0] ^= x[3];
  x[2] ^= t;
  x[3] = Rotl(x[3], 45);
}

// SplitMix64 output function.
constexpr std::uint64_t SplitMix64Mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The state 2^192 steps after `state` (xoshiro256 long-jump polynomial).
inline Xoshiro256State long_jump(const Xoshiro256State& state) noexcept {
  static constexpr std::uint64_t LONG_JUMP[4] = {0x76e15d3efefdcbbfULL, 0xc5004e441c522fb3ULL, 0x77710069854ee241ULL,
                                                 0x39109bb02acbe635ULL};
  Xoshiro256State t{};
  Xoshiro256State x = state;
  for (std::uint64_t word : LONG_JUMP) {
    for (int b = 0; b < 64; ++b) {
      if ((word >> b) & 1u) {
        for (int w = 0; w < 4; ++w) t[w] ^= x[w];
      }
      Xoshiro256Step(x);
    }
  }
  return t;
}

// Generator state: `s` feeds every draw; the four lane states, 2^192 steps
// apart, are kept ready for four-wide drawing.
template <SIMD_ABI A>
struct alignas(32) Xoshiro256Simd {
  static_assert(A == SIMD_ABI::AVX2, "only the AVX2 layout exists");

  explicit Xoshiro256Simd(std::uint64_t seed) noexcept {
    // Chained SplitMix64: each value mixes the previous output, not a counter.
    constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
    std::uint64_t u = seed;
    u = SplitMix64Mix(u + kGamma);  // u1 is skipped
    for (auto& word : s) {
      u = SplitMix64Mix(u + kGamma);
      word = u;
    }
    Xoshiro256State prev = s;
    for (auto& lane : lanes) {
      lane = long_jump(prev);
      prev = lane;
    }
  }

  // xoshiro256+ output of the current state, then one step.
  std::uint64_t Next() noexcept {
    const std::uint64_t r = s[0] + s[3];
    Xoshiro256Step(s);
    return r;
  }

  Xoshiro256State s;
  std::array<Xoshiro256State, 4> lanes;
};

static_assert(sizeof(Xoshiro256Simd<SIMD_ABI::AVX2>) == 160);

}  // namespace orbitra::rng
