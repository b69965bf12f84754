#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "impl/state/AmplitudeBlock.h"

namespace orbitra::kernels {

// Hint for the line Bytes beyond block p; Bytes = 0 issues nothing. The
// address is formed as an integer: it may lie past the end of the state.
template <std::size_t Bytes, class Block = AmplitudeBlock>
inline void PrefetchAhead(const Block* p) {
  if constexpr (Bytes != 0)
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + Bytes), _MM_HINT_T0);
}

}  // namespace orbitra::kernels
