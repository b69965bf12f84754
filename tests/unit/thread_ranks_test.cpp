// The loopback ranks that the distributed engine's tests run on: every call
// gives each rank the data the contract says on 1, 2 and 4 ranks, and a rank
// that fails, leaves early or disagrees ends the run instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/ThreadRanks.h"

namespace {

using orbitra::RankComm;
using testing_support::RunRanks;

class ThreadRanks : public ::testing::TestWithParam<int> {};

TEST_P(ThreadRanks, EveryCallGivesEachRankItsData) {
  const int n = GetParam();
  // Summed in another order, 1e16 + 1 + 1 + 1 differs in its last bits: the
  // ranks must still agree with each other.
  std::vector<std::vector<double>> sums(n);
  std::atomic<int> arrived{0};
  RunRanks(n, [&](RankComm& comm) {
    const int me = comm.Rank();
    ASSERT_EQ(comm.Size(), n);

    std::vector<double> v = {me == 0 ? 1e16 : 1.0, me + 0.25, -1.0 * me};
    comm.AllreduceSum(v.data(), v.size());
    sums[me] = v;

    const std::uint8_t mine[3] = {std::uint8_t(me), std::uint8_t(me + 10), std::uint8_t(me + 20)};
    std::vector<std::uint8_t> all(3 * n);
    comm.Allgather(mine, 3, all.data());
    for (int r = 0; r < n; ++r) {
      EXPECT_EQ(all[3 * r], r);
      EXPECT_EQ(all[3 * r + 2], r + 20);
    }

    for (int root : {n - 1, 0}) {
      std::vector<int> b = {me, me * 7, 42};
      comm.Broadcast(b.data(), b.size() * sizeof(int), root);
      EXPECT_EQ(b, (std::vector<int>{root, root * 7, 42})) << "root " << root;
    }

    // Back to back with the same partner, then with another pairing: each
    // round's data, never a round before's.
    for (int mask : {1, 1, 1, 2}) {
      const int partner = (me ^ mask) < n ? me ^ mask : me;
      for (int round = 0; round < 2; ++round) {
        const std::vector<double> send = {100.0 * me + round, -1.0 * me};
        std::vector<double> recv(2, -7.0);
        comm.Exchange(partner, send.data(), recv.data(), send.size() * sizeof(double));
        EXPECT_EQ(recv, (std::vector<double>{100.0 * partner + round, -1.0 * partner})) << "mask " << mask;
      }
    }

    ++arrived;
    comm.Barrier();
    EXPECT_EQ(arrived.load(), n) << "rank " << me << " passed the barrier early";
  });

  for (int r = 0; r < n; ++r) EXPECT_EQ(sums[r], sums[0]) << "rank " << r;
  EXPECT_NEAR(sums[0][0], 1e16 + (n - 1), 4.0);
  EXPECT_EQ(sums[0][1], n * (n - 1) / 2.0 + 0.25 * n);
  EXPECT_EQ(sums[0][2], -n * (n - 1) / 2.0);
}

INSTANTIATE_TEST_SUITE_P(Ranks, ThreadRanks, ::testing::Values(1, 2, 4));

struct Broken {
  const char* name;
  std::function<void(RankComm&)> body;
  const char* message;
};

TEST(ThreadRanksFailures, EndTheRunWithTheCause) {
  const Broken cases[] = {
      {"a rank throws while the others wait",
       [](RankComm& c) {
         if (c.Rank() == 1) throw std::runtime_error("rank 1 broke");
         c.Barrier();
       },
       "rank 1 broke"},
      {"a rank returns while the others wait",
       [](RankComm& c) {
         if (c.Rank() != 2) c.Barrier();
       },
       "returned"},
      {"a rank's partner returns",
       [](RankComm& c) {
         double x = 0, y = 0;
         if (c.Rank() == 0) c.Exchange(1, &x, &y, sizeof x);
       },
       "rank 1 returned"},
      {"the ranks name different roots",
       [](RankComm& c) {
         int x = 0;
         c.Broadcast(&x, sizeof x, c.Rank() == 0 ? 0 : 1);
       },
       "disagree"},
      {"the partners exchange different sizes",
       [](RankComm& c) {
         double x[2] = {}, y[2] = {};
         if (c.Rank() < 2) c.Exchange(1 - c.Rank(), x, y, c.Rank() == 0 ? sizeof x : sizeof x[0]);
       },
       "Exchange of"},
  };
  for (const Broken& b : cases) {
    try {
      RunRanks(3, b.body);
      ADD_FAILURE() << b.name << ": nothing raised";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << b.name << ": " << e.what();
    }
  }
}

}  // namespace
