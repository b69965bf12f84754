#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "support/ThreadPool.h"

namespace orbitra {

// Blocks (64 bytes each) below which a sweep stays on the calling thread:
// waking a worker costs more than it saves on a state that fits the caches.
// Measured on the project's 2-core machine (bench/threads_bench): see README.
inline constexpr std::size_t kParallelGrainBlocks = std::size_t{1} << 16;

// Chunks per thread: threads claim chunks as they come free, so a thread the
// system leaves waiting (a busy machine) holds up at most a small part.
inline constexpr std::size_t kChunksPerThread = 4;

// Runs f(begin, end) over contiguous chunks that together cover [0, n),
// spread over the process-wide pool. Chunks are at least `grain` long, so
// work below two grains stays on the calling thread. Every chunk must be
// independent of the others: callers split on whole groups of amplitude
// blocks that no other chunk touches.
template <class F>
void ParallelFor(std::size_t n, std::size_t grain, F&& f) {
  if (n == 0) return;
  ThreadPool& pool = ThreadPool::Instance();
  const std::size_t threads = pool.Threads();
  const std::size_t chunks =
      threads == 1 ? 1 : std::min(threads * kChunksPerThread, n / std::max<std::size_t>(grain, 1));
  if (chunks <= 1) {
    f(std::size_t{0}, n);
    return;
  }
  pool.Run(chunks, [&](std::size_t c) { f(n * c / chunks, n * (c + 1) / chunks); });
}

// Blocks per partial sum of a reduction. Fixed, not tied to the thread
// count, so a sum comes out bit for bit the same on any number of threads.
inline constexpr std::size_t kReduceChunkBlocks = std::size_t{1} << 12;

// Calls f(c, begin, end) for the fixed chunks [c * chunk, min(n, (c + 1) * chunk))
// of [0, n), spread over the pool; returns the number of chunks.
template <class F>
std::size_t ParallelChunks(std::size_t n, std::size_t chunk, F&& f) {
  const std::size_t count = (n + chunk - 1) / chunk;
  ParallelFor(count, std::max<std::size_t>(kParallelGrainBlocks / chunk, 1), [&](std::size_t b, std::size_t e) {
    for (std::size_t c = b; c < e; ++c) f(c, c * chunk, std::min(n, (c + 1) * chunk));
  });
  return count;
}

// f(begin, end) for each fixed chunk of [0, n), in chunk order.
template <class F>
std::vector<double> ChunkSums(std::size_t n, F&& f) {
  std::vector<double> partial((n + kReduceChunkBlocks - 1) / kReduceChunkBlocks);
  ParallelChunks(n, kReduceChunkBlocks, [&](std::size_t c, std::size_t b, std::size_t e) { partial[c] = f(b, e); });
  return partial;
}

// Added front to back, so the grouping never depends on the thread count.
inline double OrderedSum(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// The sum of f(begin, end) over the fixed chunks of [0, n), added in chunk
// order: the same result on any number of threads.
template <class F>
double ParallelSum(std::size_t n, F&& f) {
  const std::size_t count = (n + kReduceChunkBlocks - 1) / kReduceChunkBlocks;
  if (count <= 1) return n == 0 ? 0.0 : f(std::size_t{0}, n);
  return OrderedSum(ChunkSums(n, f));
}

}  // namespace orbitra
