#pragma once

#include <bit>
#include <cstdint>
#include <memory>

#include "support/rng/Xoshiro256Simd.h"

namespace orbitra {

// The backend's generator: uniform doubles in [0, 1) from xoshiro256+.
class Xoshiro256Rng {
 public:
  using Generator = rng::Xoshiro256Simd<rng::SIMD_ABI::AVX2>;

  // Over-aligned type: new/delete use the 32-byte aligned forms.
  explicit Xoshiro256Rng(std::uint64_t seed) : gen_(std::make_unique<Generator>(seed)) {}

  Xoshiro256Rng(const Xoshiro256Rng&) = delete;
  Xoshiro256Rng& operator=(const Xoshiro256Rng&) = delete;
  Xoshiro256Rng(Xoshiro256Rng&&) = delete;
  Xoshiro256Rng& operator=(Xoshiro256Rng&&) = delete;
  ~Xoshiro256Rng() = default;

  // Restarts the sequence as a generator constructed with `seed` would.
  void Reseed(std::uint64_t seed) noexcept { *gen_ = Generator(seed); }

  // The top 52 bits of the output become the mantissa of a double in [1, 2).
  double NextDouble() noexcept {
    const std::uint64_t r = gen_->Next();
    return std::bit_cast<double>((r >> 12) | 0x3ff0000000000000ULL) - 1.0;
  }

  Generator& State() noexcept { return *gen_; }
  const Generator& State() const noexcept { return *gen_; }

 private:
  std::unique_ptr<Generator> gen_;
};

}  // namespace orbitra
