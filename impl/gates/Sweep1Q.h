#pragma once

#include <cstddef>

#include "impl/gates/G1Matrix256d.h"
#include "impl/gates/KernelKind.h"
#include "impl/gates/Kernels1Q.h"
#include "impl/gates/Prefetch.h"
#include "impl/state/AmplitudeBlock.h"
#include "impl/state/ParallelBases.h"

namespace orbitra::kernels {

// Hint 4096 bytes ahead of the block being updated. Measured single-threaded
// at 2^24 amplitudes (state beyond the caches): with it 27.5 / 27.9 GB/s for
// target bits 0 / 23 and 26.2 GB/s for a generic pair, against 22.3 / 22.4 /
// 18.4 GB/s without.
inline constexpr std::size_t kPrefetch1Q = 4096;

// Applies a single-qubit kernel set to target bit t of a state of nblocks
// blocks (t < number of qubits). Every block is touched once, in ascending
// order within each group, split over the thread pool on large states.
template <Kernel1Q Kind, std::size_t Prefetch = kPrefetch1Q>
void Sweep1Q(const G1Coefficients<double>& coefficients, AmplitudeBlock* d, std::size_t nblocks, std::size_t t) {
  using K = Kernels1Q<Kind>;
  // Each chunk takes a local copy: stores into the state cannot alias it, so
  // the compiler may keep the coefficients in registers.
  if (t < 2) {
    ParallelBases<0>(nblocks, kParallelGrainBlocks, [&](std::size_t begin, std::size_t end) {
      const G1Coefficients<double> c = coefficients;
      ForBases<0>(begin, end, {}, [&](std::size_t k) {
        PrefetchAhead<Prefetch>(d + k);
        if (t == 0)
          K::Update_1(c, d, k);
        else
          K::Update_2(c, d, k);
      });
    });
  } else {
    const std::size_t b = std::size_t{1} << (t - 2);
    const std::array<std::size_t, 1> bits{t - 2};
    ParallelBases<1>(nblocks, kParallelGrainBlocks, [&](std::size_t begin, std::size_t end) {
      const G1Coefficients<double> c = coefficients;
      ForBases<1>(begin, end, bits, [&](std::size_t j) {
        PrefetchAhead<Prefetch>(d + j);
        PrefetchAhead<Prefetch>(d + j + b);
        K::Update_(c, d, j, b);
      });
    });
  }
}

// Runs the sweep for a kind chosen at run time: one switch per sweep.
template <std::size_t Prefetch = kPrefetch1Q>
void Sweep1Q(Kernel1Q kind, const G1Coefficients<double>& c, AmplitudeBlock* d, std::size_t nblocks, std::size_t t) {
  switch (kind) {
    case Kernel1Q::Generic:
      return Sweep1Q<Kernel1Q::Generic, Prefetch>(c, d, nblocks, t);
    case Kernel1Q::X:
      return Sweep1Q<Kernel1Q::X, Prefetch>(c, d, nblocks, t);
    case Kernel1Q::Y:
      return Sweep1Q<Kernel1Q::Y, Prefetch>(c, d, nblocks, t);
    case Kernel1Q::Z:
      return Sweep1Q<Kernel1Q::Z, Prefetch>(c, d, nblocks, t);
    case Kernel1Q::H:
      return Sweep1Q<Kernel1Q::H, Prefetch>(c, d, nblocks, t);
    case Kernel1Q::Phase:
      return Sweep1Q<Kernel1Q::Phase, Prefetch>(c, d, nblocks, t);
    case Kernel1Q::RX:
      return Sweep1Q<Kernel1Q::RX, Prefetch>(c, d, nblocks, t);
    case Kernel1Q::RY:
      return Sweep1Q<Kernel1Q::RY, Prefetch>(c, d, nblocks, t);
    case Kernel1Q::RZ:
      return Sweep1Q<Kernel1Q::RZ, Prefetch>(c, d, nblocks, t);
  }
}

}  // namespace orbitra::kernels
