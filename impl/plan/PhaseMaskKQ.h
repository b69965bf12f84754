#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace orbitra::kernels {

// Multiplies by a phase the amplitudes whose bits in mask are all 1 and
// touches no block without such an amplitude (controlled phases, CZ, CCZ,
// Z, S, T).
struct PhaseMaskKQ {
  std::vector<std::size_t> pos;  // block bit positions of the mask, ascending
  std::size_t block_mask = 0;
  // The sign bit marks a lane that takes the phase, for the sweep's blend.
  alignas(32) double lanes[4];
  double re, im;

  PhaseMaskKQ(std::size_t mask, std::complex<double> phase) : re(phase.real()), im(phase.imag()) {
    const std::size_t lane_mask = mask & 3;
    block_mask = mask >> 2;
    for (std::size_t p = 0; p < 62; ++p)
      if ((block_mask >> p) & 1) pos.push_back(p);
    for (std::size_t l = 0; l < 4; ++l) lanes[l] = (l & lane_mask) == lane_mask ? -0.0 : 0.0;
  }
};

}  // namespace orbitra::kernels
