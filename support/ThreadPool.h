#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/Settings.h"

namespace orbitra {

// Threads a parallel loop may use by default: the cores this process may run
// on, and no more than OMP_NUM_THREADS when that is set (the variable every
// CPU simulator of the host follows, so one setting pins them all). A value
// that is not a count falls back to the cores, with a warning to give.
inline settings::Threads DefaultThreads() {
  std::size_t cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  return settings::ParseThreads(std::getenv("OMP_NUM_THREADS"), cores);
}

inline std::size_t DefaultThreadCount() {
  return DefaultThreads().count;
}

// A process-wide pool of worker threads. A caller hands it a job of numbered
// chunks and works on them itself; idle workers join in. Because the caller
// never waits for a chunk nobody has claimed, jobs from several host threads
// (one simulator each) and jobs started from inside a chunk (nested) always
// finish, whatever the workers are doing. Workers start on the first job that
// can use them, so a process that only runs small states starts none.
class ThreadPool {
 public:
  // Never destroyed: host threads may still run jobs while the process exits.
  // A forked child has none of the workers: it runs every job itself.
  static ThreadPool& Instance() {
    static ThreadPool* pool = [] {
      const settings::Threads threads = DefaultThreads();
      if (!threads.warning.empty()) settings::Warn(threads.warning);  // once: the pool is made once
      auto* p = new ThreadPool(threads.count);
      pthread_atfork(nullptr, nullptr, [] { Instance().SetThreads(1); });
      return p;
    }();
    return *pool;
  }

  explicit ThreadPool(std::size_t threads) : threads_(std::max<std::size_t>(threads, 1)) {}
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  ~ThreadPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& w : workers_) w.join();
  }

  // Threads a job uses, the caller included.
  std::size_t Threads() const { return threads_.load(std::memory_order_relaxed); }

  // Changes the thread count for later jobs (tests compare 1 and 2 threads).
  void SetThreads(std::size_t threads) { threads_.store(std::max<std::size_t>(threads, 1)); }

  // Runs f(c) once for every c in [0, chunks) and returns when all have run.
  // The first exception a chunk throws is rethrown here once every chunk
  // already started has finished; chunks not yet started are skipped.
  template <class F>
  void Run(std::size_t chunks, F&& f) {
    if (chunks == 0) return;
    const std::size_t helpers = std::min(chunks, Threads()) - 1;
    if (helpers == 0) {
      for (std::size_t c = 0; c < chunks; ++c) f(c);
      return;
    }
    Job job;
    job.chunks = chunks;
    job.context = &f;
    job.invoke = [](void* ctx, std::size_t c) { (*static_cast<std::remove_reference_t<F>*>(ctx))(c); };
    {
      std::lock_guard lock(mutex_);
      StartWorkers(helpers);
      queue_.push_back(&job);
    }
    if (helpers == 1)
      work_cv_.notify_one();
    else
      work_cv_.notify_all();
    Work(job);
    std::unique_lock lock(mutex_);
    // Once off the queue no worker can join; wait for those already in.
    const auto it = std::find(queue_.begin(), queue_.end(), &job);
    if (it != queue_.end()) queue_.erase(it);
    done_cv_.wait(lock, [&] { return job.active == 0; });
    lock.unlock();
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  struct Job {
    std::size_t chunks = 0;
    std::atomic<std::size_t> next{0};
    std::size_t active = 0;  // workers inside Work, guarded by the pool's mutex
    void* context = nullptr;
    void (*invoke)(void*, std::size_t) = nullptr;
    std::mutex error_mutex;
    std::exception_ptr error;
  };

  static void Work(Job& job) {
    for (;;) {
      const std::size_t c = job.next.fetch_add(1, std::memory_order_relaxed);
      if (c >= job.chunks) return;
      try {
        job.invoke(job.context, c);
      } catch (...) {
        std::lock_guard lock(job.error_mutex);
        if (!job.error) job.error = std::current_exception();
        job.next.store(job.chunks, std::memory_order_relaxed);
      }
    }
  }

  // Called with the mutex held. A thread the system refuses is not an
  // error: the caller runs whatever no worker takes.
  void StartWorkers(std::size_t wanted) {
    if (spawn_failed_) return;
    try {
      while (workers_.size() < wanted) workers_.emplace_back([this] { WorkerLoop(); });
    } catch (const std::exception&) {
      spawn_failed_ = true;
    }
  }

  void WorkerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Job* job = queue_.front();
      if (job->next.load(std::memory_order_relaxed) >= job->chunks) {
        queue_.pop_front();  // every chunk is taken; its caller waits for the rest
        continue;
      }
      ++job->active;
      lock.unlock();
      Work(*job);
      lock.lock();
      if (--job->active == 0) done_cv_.notify_all();
    }
  }

  std::atomic<std::size_t> threads_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> queue_;
  std::vector<std::thread> workers_;
  bool stop_ = false;
  bool spawn_failed_ = false;
};

}  // namespace orbitra
