#pragma once

#include <cstddef>

#include "impl/state/AmplitudeBlock.h"
#include "impl/state/FloatBlock.h"

namespace orbitra {

// The block a state of precision T is stored in, and how many of its qubits
// live inside one block (index i: block i >> kLaneBits, lane i & (kLanes - 1)).
template <class T>
struct BlockLayout;

template <>
struct BlockLayout<double> {
  using Block = AmplitudeBlock;
  static constexpr std::size_t kLaneBits = 2;
  static constexpr std::size_t kLanes = 4;
};

template <>
struct BlockLayout<float> {
  using Block = FloatBlock;
  static constexpr std::size_t kLaneBits = 3;
  static constexpr std::size_t kLanes = 8;
};

// The same, named by the block.
template <class Block>
struct LanesOf;
template <>
struct LanesOf<AmplitudeBlock> : BlockLayout<double> {};
template <>
struct LanesOf<FloatBlock> : BlockLayout<float> {};

}  // namespace orbitra
