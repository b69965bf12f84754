#pragma once

#include <cstddef>

namespace orbitra::kernels {

// Blocks per parallel chunk: 2 MiB of state, enough to outweigh a hand-off.
// A cache-blocked run hands the sweeps chunks of at most this size, so their
// own parallel loops stay on the calling thread.
inline constexpr std::size_t kGrainBlocks = std::size_t{1} << 15;

}  // namespace orbitra::kernels
