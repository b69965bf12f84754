#pragma once

#include <cstddef>

namespace orbitra {

// Runs f(begin, end) over contiguous chunks that together cover [0, n).
// Chunks are at least `grain` long, so work below one grain stays on the
// calling thread. Every chunk must be independent of the others: callers
// split on whole groups of amplitude blocks that no other chunk touches.
template <class F>
void ParallelFor(std::size_t n, std::size_t grain, F&& f) {
  (void)grain;
  if (n != 0) f(std::size_t{0}, n);
}

}  // namespace orbitra
