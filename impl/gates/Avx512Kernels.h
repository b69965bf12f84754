#pragma once

#include <cstddef>

#include "impl/gates/KernelsRotation.h"
#include "impl/state/AmplitudeBlock.h"

namespace orbitra::kernels::avx512 {

// Kernels built for AVX-512 (F, DQ, VL) in a translation unit of their own;
// call them only where simd::UseAvx512() holds. A 512-bit register holds a
// whole block, real and imaginary parts together, so a pass issues half the
// instructions of its 256-bit form with the same arithmetic on every number:
// results are bit for bit those of the AVX2 kernels.

// A rotation pass over the groups [begin, end) (numbered as the AVX2 sweep
// numbers them), for the K and lane form L of SweepRotationK.
using RotationRange = void (*)(const RotationKQ& r, AmplitudeBlock* d, std::size_t begin, std::size_t end);

// The kernel of form (k, lanes) or null where none is built (forms without
// lane rotations: AVX-512 did not pay for them).
RotationRange RotationKernel(std::size_t k, unsigned lanes);

// A dense product on h block-level qubits (no lane targets) over the groups
// [begin, end), as SweepDenseH takes its arguments: block bit positions,
// block offsets of the local index, entries (re, im) by row.
using DenseRange = void (*)(const std::size_t* pos, const std::size_t* offsets, const double* broadcast,
                            AmplitudeBlock* d, std::size_t begin, std::size_t end);
DenseRange DenseKernel(std::size_t h, bool real);

}  // namespace orbitra::kernels::avx512
