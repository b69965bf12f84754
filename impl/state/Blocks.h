#pragma once

#include <vector>

#include "impl/state/AmplitudeBlock.h"
#include "support/AlignedAllocator.h"

namespace orbitra::kernels {

// Amplitude blocks in storage aligned for 256-bit loads: the tables the
// block kernels read.
using Blocks = std::vector<AmplitudeBlock, AlignedAllocator<AmplitudeBlock>>;

}  // namespace orbitra::kernels
