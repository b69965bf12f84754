/*
 * Tests the shared worker pool and the ParallelFor and ParallelSum helpers built on it.
 * Run(chunks, fn) must call fn exactly once per chunk index before returning and pass a chunk's
 * exception on to the caller. It must also keep working when called from inside a chunk, from two
 * host threads at once, and in a forked child, where the pool reports one thread. ParallelFor must
 * split the range into at most threads*kChunksPerThread non-empty pieces no shorter than the
 * grain, and ParallelSum must give bit-identical totals at any thread count. Tests that change the
 * global instance's thread count or OMP_NUM_THREADS restore them afterwards.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ParallelFor.h"
#include "support/ThreadPool.h"

namespace {

using orbitra::ThreadPool;

TEST(ThreadPool, RunsEveryChunkExactlyOnce) {
  ThreadPool pool(4);
  // The chunk counts fall below, at and above the four workers, up to 1000, so idle workers and
  // queued chunks are both exercised.
  for (std::size_t chunks : {1u, 2u, 3u, 4u, 5u, 64u, 1000u}) {
    std::vector<std::atomic<int>> hits(chunks);
    pool.Run(chunks, [&](std::size_t c) { hits[c].fetch_add(1); });
    for (std::size_t c = 0; c < chunks; ++c) ASSERT_EQ(hits[c].load(), 1) << chunks << " chunks, chunk " << c;
  }
  // With zero chunks, fn must never be called.
  pool.Run(0, [](std::size_t) { FAIL() << "no chunk to run"; });
}

TEST(ThreadPool, SpreadsWorkOverItsThreads) {
  // Each chunk waits until all four have started: only four threads at once
  // can get past the barrier.
  ThreadPool pool(4);
  std::atomic<int> arrived{0};
  // If fewer than four chunks ran at the same time, the first would spin here forever, so a pool
  // that ran them one after another would hang this test rather than fail it.
  pool.Run(4, [&](std::size_t) {
    arrived.fetch_add(1);
    while (arrived.load() < 4) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), 4);
}

TEST(ThreadPool, NestedJobsFromInsideAChunkFinish) {
  ThreadPool pool(2);
  std::atomic<int> inner{0};
  // Both workers are busy in outer chunks while each one starts 8 inner chunks, so the inner Run
  // calls must still make progress; 8 × 8 = 64 increments prove every inner chunk ran.
  pool.Run(8, [&](std::size_t) { pool.Run(8, [&](std::size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 64);
}

TEST(ThreadPool, ConcurrentCallersEachGetTheirOwnResults) {
  // Two host threads (two simulators) share the pool, which has fewer
  // workers than callers ask for.
  ThreadPool pool(2);
  // Each caller writes its own seed into its own vector 300 times over 37 chunks, so a chunk
  // handed to the wrong caller's job would show a foreign value.
  auto caller = [&](int seed, bool* ok) {
    for (int rep = 0; rep < 300; ++rep) {
      std::vector<int> out(37, -1);
      pool.Run(out.size(), [&](std::size_t c) { out[c] = seed * 1000 + static_cast<int>(c); });
      for (std::size_t c = 0; c < out.size(); ++c)
        if (out[c] != seed * 1000 + static_cast<int>(c)) *ok = false;
    }
  };
  bool ok1 = true, ok2 = true;
  std::thread a(caller, 1, &ok1), b(caller, 2, &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST(ThreadPool, AChunkExceptionReachesTheCallerAndThePoolStaysUsable) {
  ThreadPool pool(3);
  // The failing chunk is the first, a middle one or the last of 16, and the exact message shows
  // which chunk's exception reached the caller.
  for (std::size_t bad : {0u, 5u, 15u}) {
    try {
      pool.Run(16, [&](std::size_t c) {
        if (c == bad) throw std::runtime_error("chunk " + std::to_string(c));
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "chunk " + std::to_string(bad));
    }
  }
  std::atomic<int> ran{0};
  // After three failed jobs, a full job must still run all 16 chunks.
  pool.Run(16, [&](std::size_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 16);
}

TEST(ParallelFor, CoversTheRangeOnceInChunksOfAtLeastTheGrain) {
  ThreadPool& pool = ThreadPool::Instance();
  const std::size_t saved = pool.Threads();
  for (std::size_t threads : {1u, 2u, 3u}) {
    pool.SetThreads(threads);
    // The sizes include an empty range, ranges shorter than the grain, and 4097, which divides
    // evenly by none of the grains.
    for (std::size_t n : {0u, 1u, 7u, 100u, 1000u, 4097u}) {
      for (std::size_t grain : {1u, 16u, 1000u}) {
        std::vector<std::atomic<int>> hits(n);
        std::atomic<std::size_t> chunks{0}, shortest{n};
        orbitra::ParallelFor(n, grain, [&](std::size_t b, std::size_t e) {
          ASSERT_LT(b, e);
          for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
          chunks.fetch_add(1);
          // Chunks may finish concurrently, so shortest is lowered with a compare-exchange loop;
          // compare_exchange_weak reloads s on failure and the loop stops once s is no longer
          // larger.
          std::size_t s = shortest.load();
          while (e - b < s && !shortest.compare_exchange_weak(s, e - b)) {
          }
        });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1);
        EXPECT_LE(chunks.load(), threads * orbitra::kChunksPerThread);
        // With one thread the whole range arrives as one call, or as no call when n is 0.
        if (threads == 1) {
          EXPECT_EQ(chunks.load(), n == 0 ? 0u : 1u);
        }
        // The grain only binds when the range is split: n = 7 with grain 16 may run as a single
        // chunk of 7.
        if (chunks.load() > 1) {
          EXPECT_GE(shortest.load(), grain);
        }
      }
    }
  }
  pool.SetThreads(saved);
}

TEST(ParallelFor, SumsDoNotDependOnTheThreadCount) {
  ThreadPool& pool = ThreadPool::Instance();
  const std::size_t saved = pool.Threads();
  // Ten reduce chunks plus a partial one of 123 give the split a ragged tail.
  const std::size_t n = 10 * orbitra::kReduceChunkBlocks + 123;
  auto term = [](std::size_t i) { return 1.0 / (1.0 + static_cast<double>(i % 977)); };
  auto sum = [&] {
    return orbitra::ParallelSum(n, [&](std::size_t b, std::size_t e) {
      double s = 0;
      for (std::size_t i = b; i < e; ++i) s += term(i);
      return s;
    });
  };
  pool.SetThreads(1);
  const double one = sum();
  pool.SetThreads(2);
  const double two = sum();
  pool.SetThreads(saved);
  // Bitwise equality needs chunk boundaries and the order of combining partial sums to be
  // independent of the thread count; the sequential loop adds in another order, so it is only held
  // to a relative 1e-9.
  EXPECT_EQ(one, two);  // bitwise
  double plain = 0;
  for (std::size_t i = 0; i < n; ++i) plain += term(i);
  EXPECT_NEAR(one, plain, 1e-9 * plain);
}

// A child forked while the pool's workers exist has none of them: its jobs
// run on its one thread and still finish.
TEST(ThreadPool, AForkedChildRunsItsJobsItself) {
  ThreadPool& pool = ThreadPool::Instance();
  const std::size_t saved = pool.Threads();
  pool.SetThreads(2);
  std::atomic<int> ran{0};
  // Running a job first means the pool's workers exist when the process forks.
  pool.Run(8, [&](std::size_t) { ran.fetch_add(1); });  // the workers are up
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<int> hits(1000, 0);
    orbitra::ParallelFor(hits.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) ++hits[i];
    });
    for (int h : hits)
      if (h != 1) _exit(2);
    // Exit code 2 means an index was missed or repeated, 3 that the child's pool still reports
    // more than one thread.
    _exit(pool.Threads() == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The thread count is restored before the assertions, so a failed one cannot leave the global
  // pool at two threads.
  pool.SetThreads(saved);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ran.load(), 8);
}

TEST(ThreadPool, DefaultCountFollowsOmpNumThreads) {
  const char* old = std::getenv("OMP_NUM_THREADS");
  const std::string saved = old ? old : "";
  unsetenv("OMP_NUM_THREADS");
  // With the variable unset, the count is the number of usable cores, which later cases compare
  // against.
  const std::size_t cores = orbitra::DefaultThreadCount();
  EXPECT_GE(cores, 1u);
  setenv("OMP_NUM_THREADS", "1", 1);
  EXPECT_EQ(orbitra::DefaultThreadCount(), 1u);
  setenv("OMP_NUM_THREADS", "1000", 1);  // never more than the cores allowed
  EXPECT_EQ(orbitra::DefaultThreadCount(), cores);
  // Only the first entry of a comma-separated list counts.
  setenv("OMP_NUM_THREADS", "1,4", 1);  // nested list: the outer level's count
  EXPECT_EQ(orbitra::DefaultThreadCount(), 1u);
  // An empty, zero, non-numeric or negative value falls back to the core count.
  for (const char* junk : {"", "0", "abc", "-2"}) {
    setenv("OMP_NUM_THREADS", junk, 1);
    EXPECT_EQ(orbitra::DefaultThreadCount(), cores) << '"' << junk << '"';
  }
  // Puts back the caller's setting, or removes the variable if there was none.
  if (old)
    setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  else
    unsetenv("OMP_NUM_THREADS");
}

}  // namespace
