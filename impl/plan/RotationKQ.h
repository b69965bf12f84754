#pragma once

#include <cstddef>
#include <cstdint>

namespace orbitra::kernels {

// Real rotations in scaled form on a group of qubits, one pass: on every pair
// (x0, x1) of a rotated qubit, x0 <- x0 - t x1 and x1 <- x1 + t x0, one fused
// op per output. Real and imaginary parts move alike, so each is rotated on
// its own in registers. Permutations of the group (X, CX, SWAP among its
// block-level qubits) before and after the rotations cost nothing: they
// only change which block a slot is read from and written to.
//
// A lane group also holds qubits 0 and 1, which live inside a block: their
// rotations pair lanes by a shuffle, their permutations move lanes, and a CX
// from a lane qubit onto a block-level qubit swaps those lanes between two
// slots by a blend. Order in a group: read, lane permutation, rotations,
// lane permutation, lane-controlled swaps, write.
struct RotationKQ {
  static constexpr std::size_t kMaxQubits = 4;      // 4 only on AVX-512 (FusionLimits::rotation)
  static constexpr std::size_t kMaxLaneQubits = 2;  // block-level qubits beside the lanes
  std::size_t k = 0;                                // block-level qubits
  std::size_t pos[kMaxQubits] = {};                 // their block bit positions, ascending
  std::size_t qubits[kMaxQubits] = {};              // the qubits (pos + 2)
  double t[kMaxQubits] = {};                        // slope on slot bit j
  std::size_t load[16] = {};                        // block offset slot c is read from
  std::size_t store[16] = {};                       // block offset slot c is written to

  bool lanes = false;
  double lane_t[2] = {};          // slopes on lane bits 0 and 1
  std::int32_t lane_in[8] = {};   // lane permutations as single-float indices:
  std::int32_t lane_out[8] = {};  // output float f takes input float lane_*[f]
  bool lane_in_moves = false, lane_out_moves = false;
  std::size_t swap_bit = 0;         // lane-controlled swap across slot bit swap_bit (0 or 1)...
  std::int64_t swap_lanes[4] = {};  // ...of the lanes whose mask is all ones
  bool swaps = false;

  // Lane permutation from lane l to to[l], in the form lane_in / lane_out take.
  static void LanePermutation(const std::size_t* to, std::int32_t* floats) {
    for (std::size_t l = 0; l < 4; ++l) {
      floats[2 * to[l]] = static_cast<std::int32_t>(2 * l);
      floats[2 * to[l] + 1] = static_cast<std::int32_t>(2 * l + 1);
    }
  }
};

}  // namespace orbitra::kernels
