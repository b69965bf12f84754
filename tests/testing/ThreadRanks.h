#pragma once

// R ranks as R threads of one process, for tests of code written over
// RankComm. Every call does what the contract says, with the data copied
// straight between the ranks' buffers.
//
// The others are told of a failure: once a rank throws, every rank waiting
// in a call (or entering one later) throws too, so RunRanks always returns.
// Ranks that disagree on a collective (which call, how many bytes, which
// root) all throw, as does a rank left waiting for one that has returned.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/RankComm.h"

namespace testing_support {

class ThreadRankGroup {
 public:
  explicit ThreadRankGroup(int size)
      : size_(AtLeastOne(size)), gone_(size, 0), posts_(size), exchanges_(size), rounds_(std::size_t(size) * size, 0) {}

  int Size() const { return size_; }

  // The first failure wins; the others are its consequences.
  void Fail(std::exception_ptr e) {
    std::lock_guard lock(m_);
    if (!first_error_) first_error_ = e;
    failed_ = true;
    cv_.notify_all();
  }
  void Leave(int rank) {
    std::lock_guard lock(m_);
    gone_[rank] = true;
    ++gone_count_;
    cv_.notify_all();
  }
  std::exception_ptr FirstError() {
    std::lock_guard lock(m_);
    return first_error_;
  }

  class Comm final : public orbitra::RankComm {
   public:
    Comm(ThreadRankGroup& g, int rank) : g_(g), rank_(rank) {}
    int Rank() const override { return rank_; }
    int Size() const override { return g_.size_; }

    void AllreduceSum(double* data, std::size_t n) override {
      std::unique_lock lock(g_.m_);
      g_.Post(lock, rank_, {Kind::kAllreduce, n * sizeof(double), 0, data});
      std::vector<double> sum(n);
      for (std::size_t i = 0; i < n; ++i) {
        double s = static_cast<const double*>(g_.posts_[0].data)[i];
        for (int r = 1; r < g_.size_; ++r) s += static_cast<const double*>(g_.posts_[r].data)[i];
        sum[i] = s;
      }
      // Nobody reads `data` once every rank has its sums.
      g_.Arrive(lock);
      if (n) std::memcpy(data, sum.data(), n * sizeof(double));
    }

    void Allgather(const void* send, std::size_t bytes, void* recv) override {
      std::unique_lock lock(g_.m_);
      g_.Post(lock, rank_, {Kind::kAllgather, bytes, 0, send});
      for (int r = 0; r < g_.size_; ++r) {
        if (bytes) std::memcpy(static_cast<char*>(recv) + r * bytes, g_.posts_[r].data, bytes);
      }
      g_.Arrive(lock);
    }

    void Broadcast(void* data, std::size_t bytes, int root) override {
      CheckRank(root);
      std::unique_lock lock(g_.m_);
      g_.Post(lock, rank_, {Kind::kBroadcast, bytes, root, data});
      if (rank_ != root && bytes) std::memcpy(data, g_.posts_[root].data, bytes);
      g_.Arrive(lock);
    }

    void Exchange(int partner, const void* send, void* recv, std::size_t bytes) override {
      CheckRank(partner);
      if (partner == rank_) {
        std::memmove(recv, send, bytes);
        return;
      }
      std::unique_lock lock(g_.m_);
      // The round tells this exchange of the pair from the ones before, whose
      // posts may still stand.
      const std::uint64_t round = ++g_.rounds_[rank_ * g_.size_ + partner];
      Exchanging& mine = g_.exchanges_[rank_];
      Exchanging& theirs = g_.exchanges_[partner];
      mine = {send, bytes, partner, round, false};
      g_.cv_.notify_all();
      g_.Wait(
          lock, [&] { return theirs.to == rank_ && theirs.round == round; }, partner);
      if (theirs.bytes != bytes) {
        throw std::logic_error("Exchange of " + std::to_string(bytes) + " bytes with rank " + std::to_string(partner) +
                               ", which exchanges " + std::to_string(theirs.bytes));
      }
      if (bytes) std::memcpy(recv, theirs.send, bytes);
      theirs.taken = true;
      g_.cv_.notify_all();
      // `send` must stay until the partner has it.
      g_.Wait(
          lock, [&] { return mine.taken; }, partner);
    }

    void Barrier() override {
      std::unique_lock lock(g_.m_);
      g_.Post(lock, rank_, {Kind::kBarrier, 0, 0, nullptr});
      g_.Arrive(lock);
    }

   private:
    void CheckRank(int r) const {
      if (r < 0 || r >= g_.size_) throw std::invalid_argument("rank " + std::to_string(r) + " out of range");
    }
    ThreadRankGroup& g_;
    int rank_;
  };

 private:
  enum class Kind { kAllreduce, kAllgather, kBroadcast, kBarrier };
  struct Posted {
    Kind kind;
    std::size_t bytes;
    int root;
    const void* data;
  };
  struct Exchanging {
    const void* send = nullptr;
    std::size_t bytes = 0;
    int to = -1;
    std::uint64_t round = 0;
    bool taken = false;
  };

  static int AtLeastOne(int size) {
    if (size < 1) throw std::invalid_argument("ThreadRankGroup needs at least one rank");
    return size;
  }

  // Waits until `done`, throwing if the group failed or a rank this one
  // waits for (`needed`, or any in a collective) has returned.
  template <class Done>
  void Wait(std::unique_lock<std::mutex>& lock, Done done, int needed = -1) {
    const auto gone = [&] { return needed >= 0 ? bool(gone_[needed]) : gone_count_ > 0; };
    cv_.wait(lock, [&] { return done() || failed_ || gone(); });
    if (done()) return;
    if (failed_) throw std::runtime_error("another rank failed");
    throw std::logic_error(needed >= 0 ? "rank " + std::to_string(needed) + " returned while this one waits for it"
                                       : "a rank returned while the others wait in a collective");
  }

  // Every rank's post, checked to be the same call.
  void Post(std::unique_lock<std::mutex>& lock, int rank, Posted p) {
    posts_[rank] = p;
    Arrive(lock);
    const Posted& a = posts_[0];
    for (const Posted& b : posts_) {
      if (b.kind != a.kind || b.bytes != a.bytes || b.root != a.root) {
        throw std::logic_error("the ranks disagree on a collective call (which call, its bytes or its root)");
      }
    }
  }

  // A barrier, reusable: the generation tells one use from the next.
  void Arrive(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t generation = generation_;
    if (++arrived_ == size_) {
      arrived_ = 0;
      ++generation_;
      cv_.notify_all();
      return;
    }
    Wait(lock, [&] { return generation_ != generation; });
  }

  const int size_;
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
  std::uint64_t generation_ = 0;
  bool failed_ = false;
  std::vector<char> gone_;
  int gone_count_ = 0;
  std::exception_ptr first_error_;
  std::vector<Posted> posts_;
  std::vector<Exchanging> exchanges_;
  std::vector<std::uint64_t> rounds_;
};

// Runs f(comm) on `ranks` threads, one rank each, and rethrows the first
// exception any of them raised.
inline void RunRanks(int ranks, const std::function<void(orbitra::RankComm&)>& f) {
  ThreadRankGroup group(ranks);
  std::vector<std::thread> threads;
  threads.reserve(ranks);
  for (int r = 0; r < ranks; ++r) {
    threads.emplace_back([&group, &f, r] {
      ThreadRankGroup::Comm comm(group, r);
      try {
        f(comm);
      } catch (...) {
        group.Fail(std::current_exception());
      }
      group.Leave(r);
    });
  }
  for (std::thread& t : threads) t.join();
  if (std::exception_ptr e = group.FirstError()) std::rethrow_exception(e);
}

}  // namespace testing_support
