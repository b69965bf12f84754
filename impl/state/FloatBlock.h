#pragma once

namespace orbitra {

// Eight consecutive amplitudes of a single-precision state in split form:
// one 256-bit register of real parts and one of imaginary parts, the same
// 64 bytes as a double block, so the storage and its block counts carry
// over. Qubits 0, 1 and 2 live inside the block.
struct alignas(32) FloatBlock {
  float re[8];
  float im[8];
};

static_assert(sizeof(FloatBlock) == 64);

}  // namespace orbitra
