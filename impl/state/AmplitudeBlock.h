#pragma once

namespace orbitra {

// Four consecutive amplitudes in split form: one 256-bit register of real
// parts and one of imaginary parts.
struct alignas(32) AmplitudeBlock {
  double re[4];
  double im[4];
};

static_assert(sizeof(AmplitudeBlock) == 64);

}  // namespace orbitra
