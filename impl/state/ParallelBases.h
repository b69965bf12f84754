#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "support/ParallelFor.h"

namespace orbitra::kernels {

// Index i with a zero bit inserted at every position of sorted (ascending).
inline std::size_t InsertZeros(std::size_t i, const std::size_t* sorted, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t p = sorted[j];
    const std::size_t low = i & ((std::size_t{1} << p) - 1);
    i = ((i >> p) << (p + 1)) | low;
  }
  return i;
}

// Calls g(k) for the bases numbered [begin, end): the indices k whose bits at
// `bits` (ascending, distinct) are zero, in ascending order, walked in
// contiguous runs up to the lowest listed bit.
template <std::size_t Z, class G>
inline void ForBases(std::size_t begin, std::size_t end, const std::array<std::size_t, Z>& bits, G&& g) {
  if constexpr (Z == 0) {
    for (std::size_t k = begin; k < end; ++k) g(k);
  } else {
    const std::size_t run = std::size_t{1} << bits[0];
    for (std::size_t q = begin; q < end;) {
      const std::size_t k0 = InsertZeros(q, bits.data(), Z);
      const std::size_t len = std::min(run - (q & (run - 1)), end - q);
      for (std::size_t i = 0; i < len; ++i) g(k0 + i);
      q += len;
    }
  }
}

// Splits the bases of [0, total) (indices with zeros at `bits`) over the pool:
// f(begin, end) receives base numbers for ForBases. Bases below `grain`
// blocks' worth stay on the calling thread. Each base goes to one chunk
// whatever the thread count, so results do not depend on it. Callers copy
// their coefficients inside f: a local the kernels' stores cannot alias.
template <std::size_t Z, class F>
void ParallelBases(std::size_t total, std::size_t grain_blocks, F&& f) {
  ParallelFor(total >> Z, std::max<std::size_t>(grain_blocks >> Z, 1), f);
}

}  // namespace orbitra::kernels
