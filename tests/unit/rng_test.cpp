#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "support/rng/Xoshiro256Rng.h"

namespace {

using orbitra::Xoshiro256Rng;
using orbitra::rng::Xoshiro256State;

// SplitMix64 as usually published, written out here rather than shared.
std::uint64_t Mix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;

TEST(Xoshiro256Rng, SeedingTakesValuesTwoToFiveOfTheChainedMix) {
  // Anchor: the first SplitMix64 output for seed 0 is a published value.
  ASSERT_EQ(Mix(0 + kGamma), 0xe220a8397b1dcdafULL);
  for (std::uint64_t seed :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0xdeadbeefcafef00dULL}, ~std::uint64_t{0}}) {
    std::uint64_t u[6];
    u[0] = seed;
    for (int k = 0; k < 5; ++k) u[k + 1] = Mix(u[k] + kGamma);
    Xoshiro256Rng rng(seed);
    const auto& s = rng.State().s;
    EXPECT_EQ(s[0], u[2]);
    EXPECT_EQ(s[1], u[3]);
    EXPECT_EQ(s[2], u[4]);
    EXPECT_EQ(s[3], u[5]);
  }
}

TEST(Xoshiro256Rng, SameSeedSameDrawsDifferentSeedDifferentDraws) {
  Xoshiro256Rng a(42), b(42), c(43);
  bool any_diff = false;
  for (int i = 0; i < 1000; ++i) {
    const double x = a.NextDouble();
    EXPECT_EQ(x, b.NextDouble());
    any_diff |= (x != c.NextDouble());
  }
  EXPECT_TRUE(any_diff);
}

TEST(Xoshiro256Rng, DrawIsSumOfFirstAndLastWordBeforeTheStep) {
  Xoshiro256Rng rng(7);
  const auto lanes = rng.State().lanes;
  for (int i = 0; i < 100; ++i) {
    const auto before = rng.State().s;
    const double d = rng.NextDouble();
    const std::uint64_t r = before[0] + before[3];
    EXPECT_EQ(d, std::ldexp(static_cast<double>(r >> 12), -52));
    EXPECT_NE(rng.State().s, before);
  }
  EXPECT_EQ(rng.State().lanes, lanes);
}

// r = s0 + s3 is chosen by writing the state directly.
TEST(Xoshiro256Rng, DoubleFromOutputBits) {
  const std::tuple<std::uint64_t, double> cases[] = {
      {0, 0.0},
      {0xfff, 0.0},  // below the 52 kept bits
      {std::uint64_t{1} << 12, std::ldexp(1.0, -52)},
      {std::uint64_t{1} << 63, 0.5},
      {~std::uint64_t{0}, 1.0 - std::ldexp(1.0, -52)},
  };
  for (const auto& [r, expected] : cases) {
    Xoshiro256Rng rng(0);
    rng.State().s = {r, 0x1234, 0x5678, 0};
    const double d = rng.NextDouble();
    EXPECT_EQ(d, expected) << "r = " << r;
    EXPECT_LT(d, 1.0);
  }
}

// The step is linear over GF(2): a 256x256 bit matrix held as its columns.
struct BitMatrix {
  std::array<Xoshiro256State, 256> col;

  Xoshiro256State Apply(const Xoshiro256State& v) const {
    Xoshiro256State out{};
    for (int i = 0; i < 256; ++i)
      if ((v[i / 64] >> (i % 64)) & 1u)
        for (int w = 0; w < 4; ++w) out[w] ^= col[i][w];
    return out;
  }
  BitMatrix Square() const {
    BitMatrix r;
    for (int j = 0; j < 256; ++j) r.col[j] = Apply(col[j]);
    return r;
  }
};

BitMatrix StepMatrix() {
  BitMatrix m;
  for (int j = 0; j < 256; ++j) {
    Xoshiro256State e{};
    e[j / 64] = std::uint64_t{1} << (j % 64);
    orbitra::rng::Xoshiro256Step(e);
    m.col[j] = e;
  }
  return m;
}

TEST(Xoshiro256Rng, LongJumpIsTwoToThe192Steps) {
  BitMatrix m = StepMatrix();
  for (int i = 0; i < 192; ++i) m = m.Square();
  Xoshiro256Rng rng(123);
  const Xoshiro256State s = rng.State().s;
  EXPECT_EQ(orbitra::rng::long_jump(s), m.Apply(s));
  // The lanes are the successive jumps, all distinct.
  const auto& lanes = rng.State().lanes;
  EXPECT_EQ(lanes[0], m.Apply(s));
  for (int k = 1; k < 4; ++k) EXPECT_EQ(lanes[k], m.Apply(lanes[k - 1]));
  for (int a = 0; a < 4; ++a) {
    EXPECT_NE(lanes[a], s);
    for (int b = a + 1; b < 4; ++b) EXPECT_NE(lanes[a], lanes[b]);
  }
}

// M^(2^256) = M holds for the full-period xoshiro256 transition; a mistyped
// shift or rotation breaks it.
TEST(Xoshiro256Rng, StepHasFullPeriodStructure) {
  const BitMatrix m = StepMatrix();
  BitMatrix p = m;
  for (int i = 0; i < 256; ++i) p = p.Square();
  EXPECT_EQ(p.col, m.col);
}

}  // namespace
