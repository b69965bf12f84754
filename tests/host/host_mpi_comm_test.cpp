// HostMpiComm over the host's MPI table: its refusals, and its calls on a
// stand-in table that carries each message through loopback ranks with a
// small message limit, so that the pieces a 16 GiB exchange is cut into are
// seen with bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/HostMpiComm.h"
#include "testing/ThreadRanks.h"

namespace {

using orbitra::HostMpiComm;
using orbitra::RankComm;

// One rank's end of the stand-in: its loopback comm, or a fixed size.
struct FakeRank {
  // Without a loopback comm the rank reports `size` ranks and is rank 0; with one, both numbers
  // come from it.
  RankComm* loop = nullptr;
  int size = 1;
  // Codes the fake getNumRanks and Barrier return; a non-zero barrier_code fails Barrier before
  // the loopback comm is touched, so a rank without one can still test a failing call.
  int get_size_code = 0;
  int barrier_code = 0;
  // Largest byte count any call passed through Noted; the ranks test checks it against the cut
  // limit.
  std::size_t largest = 0;
  // The exchange SendRecvAsync posted, held until Synchronize carries it out; in_flight is 2 while
  // one is posted.
  int in_flight = 0;
  const void* send = nullptr;
  void* recv = nullptr;
  std::size_t bytes = 0;
  int peer = 0;
};

// initialized and finalized take no communicator.
int g_initialized = 1;
// Refusal cases change these globals, and later tests open with them, so the refusals test puts
// them back after each case and at its end.
int g_finalized = 0;

// commPtr is the FakeRank the test built, so every fake call reaches that rank's own state.
FakeRank& Of(const cudaqDistributedCommunicator_t* c) {
  return *static_cast<FakeRank*>(c->commPtr);
}

// Turns a count and type into bytes, 8 per FLOAT_64 and 1 per INT_8; for example 2 doubles are 16
// bytes, exactly kLimit. Any other type fails the check.
std::size_t Noted(const cudaqDistributedCommunicator_t* c, int count, DataType type) {
  EXPECT_GE(count, 0);
  EXPECT_TRUE(type == INT_8 || type == FLOAT_64) << "data type " << type;
  const std::size_t n = std::size_t(count) * (type == FLOAT_64 ? 8 : 1);
  Of(c).largest = std::max(Of(c).largest, n);
  return n;
}

// The lambdas capture nothing so they convert to the table's function pointers; all state goes
// through the communicator or the globals.
cudaqDistributedInterface_t FakeTable() {
  cudaqDistributedInterface_t t{};
  t.version = CUDAQ_DISTRIBUTED_INTERFACE_VERSION;
  t.initialized = [](std::int32_t* f) {
    *f = g_initialized;
    return 0;
  };
  t.finalized = [](std::int32_t* f) {
    *f = g_finalized;
    return 0;
  };
  t.getNumRanks = [](const cudaqDistributedCommunicator_t* c, std::int32_t* n) {
    *n = Of(c).loop ? Of(c).loop->Size() : Of(c).size;
    return Of(c).get_size_code;
  };
  t.getProcRank = [](const cudaqDistributedCommunicator_t* c, std::int32_t* r) {
    *r = Of(c).loop ? Of(c).loop->Rank() : 0;
    return 0;
  };
  t.Barrier = [](const cudaqDistributedCommunicator_t* c) {
    if (Of(c).barrier_code) return Of(c).barrier_code;
    Of(c).loop->Barrier();
    return 0;
  };
  t.Bcast = [](const cudaqDistributedCommunicator_t* c, void* p, std::int32_t count, DataType type, std::int32_t root) {
    Of(c).loop->Broadcast(p, Noted(c, count, type), root);
    return 0;
  };
  t.Allgather = [](const cudaqDistributedCommunicator_t* c, const void* s, void* r, std::int32_t count, DataType type) {
    Of(c).loop->Allgather(s, Noted(c, count, type), r);
    return 0;
  };
  // As the host's plug-in: one send and one receive in flight at most.
  t.SendRecvAsync = [](const cudaqDistributedCommunicator_t* c, const void* s, void* r, int count, DataType type,
                       int peer, std::int32_t) {
    FakeRank& f = Of(c);
    // A second post before Synchronize returns -1, so HostMpiComm has to synchronize each piece
    // before it posts the next.
    if (f.in_flight) return -1;
    f.bytes = Noted(c, count, type);
    f.send = s;
    f.recv = r;
    f.peer = peer;
    f.in_flight = 2;
    return 0;
  };
  t.Synchronize = [](const cudaqDistributedCommunicator_t* c) {
    FakeRank& f = Of(c);
    // The bytes move only here; in_flight drops to 0 whether or not anything was posted.
    if (f.in_flight) f.loop->Exchange(f.peer, f.send, f.recv, f.bytes);
    f.in_flight = 0;
    return 0;
  };
  return t;
}

// The host loads a plug-in built into its package's distributed_interfaces
// even without CUDAQ_MPI_COMM_LIB; either way MPI was never initialised.
TEST(HostMpiComm, WithoutMpiSaysWhatToDo) {
  // With the variable unset, the only plug-in the host can find is one built into its package, and
  // the expected message depends on which case holds.
  unsetenv("CUDAQ_MPI_COMM_LIB");
  const bool loaded = cudaq::mpi::getMpiPlugin(true) != nullptr;
  try {
    HostMpiComm::Open();
    FAIL() << "opened without MPI";
  } catch (const std::runtime_error& e) {
    const std::string m = e.what();
    const auto parts =
        loaded ? std::vector<std::string>{"MPI is not initialised", "cudaq.mpi.initialize() first"}
               : std::vector<std::string>{"activate_custom_mpi.sh", "CUDAQ_MPI_COMM_LIB", "cudaq.mpi.initialize()"};
    for (const std::string& part : parts) EXPECT_NE(m.find(part), std::string::npos) << part << " not in: " << m;
  }
  // Where the host has none to hand out.
  try {
    // A null table and communicator still get a message that names the activation script.
    HostMpiComm::Open(nullptr, nullptr);
    FAIL() << "opened without a table";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("activate_custom_mpi.sh"), std::string::npos) << e.what();
  }
}

// A named change to a fresh table or fake rank, and a fragment the error message must contain.
struct Refusal {
  const char* name;
  std::function<void(cudaqDistributedInterface_t&, FakeRank&)> set;
  const char* message;
};

TEST(HostMpiComm, RefusesWhatItCannotRunOn) {
  const Refusal cases[] = {
      {"another interface version", [](auto& t, auto&) { t.version = CUDAQ_DISTRIBUTED_INTERFACE_VERSION + 1; },
       "interface version"},
      {"MPI not initialised", [](auto&, auto&) { g_initialized = 0; }, "call cudaq.mpi.initialize() first"},
      {"MPI finalized", [](auto&, auto&) { g_finalized = 1; }, "MPI has been finalized"},
      {"three ranks", [](auto&, auto& f) { f.size = 3; }, "power-of-two number of MPI ranks, and this run has 3"},
      {"six ranks", [](auto&, auto& f) { f.size = 6; }, "this run has 6"},
      {"the size call fails", [](auto&, auto& f) { f.get_size_code = 5; }, "getNumRanks"},
  };
  // Each case starts from a fresh table, a fresh fake rank and reset globals, so one case's change
  // cannot leak into the next.
  for (const Refusal& c : cases) {
    g_initialized = 1;
    g_finalized = 0;
    cudaqDistributedInterface_t table = FakeTable();
    FakeRank fake;
    cudaqDistributedCommunicator_t comm{&fake, sizeof fake};
    c.set(table, fake);
    try {
      HostMpiComm::Open(&table, &comm);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  g_initialized = 1;
  g_finalized = 0;
}

TEST(HostMpiComm, AFailingCallIsNamed) {
  cudaqDistributedInterface_t table = FakeTable();
  FakeRank fake;
  // Barrier fails with code 15, and the message has to name both the call and the code.
  fake.barrier_code = 15;
  cudaqDistributedCommunicator_t comm{&fake, sizeof fake};
  auto c = HostMpiComm::Open(&table, &comm);
  try {
    c->Barrier();
    FAIL() << "Barrier's failure not raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MPI call Barrier through the host's plug-in failed (code 15)");
  }
}

// The first sums to 2 in rank order and to 0 from the last rank down; the
// products are exact, so that no fused multiply-add changes the bits.
double Value(int rank, int i) {
  if (i == 0) return rank == 0 ? 1e16 : rank == 1 ? -1e16 : 1.0;
  // 0.375 is 3/8, so each product is exact; for rank 2 and i = 3 it is 0.375 * 3 * 4 = 4.5.
  return 0.375 * (rank + 1) * (i + 1);
}

class HostMpiCommRanks : public ::testing::TestWithParam<int> {};

TEST_P(HostMpiCommRanks, CutsEveryMessageToTheLimitAndKeepsTheData) {
  const int n = GetParam();
  // 16 bytes is two doubles, so the 56 bytes of the seven-value sum have to go in several pieces.
  constexpr std::size_t kLimit = 16;
  std::vector<std::vector<double>> sums(n);
  testing_support::RunRanks(n, [&](RankComm& loop) {
    const int me = loop.Rank();
    cudaqDistributedInterface_t table = FakeTable();
    FakeRank fake;
    fake.loop = &loop;
    cudaqDistributedCommunicator_t handle{&fake, sizeof fake};
    auto comm = HostMpiComm::Open(&table, &handle, kLimit);
    ASSERT_EQ(comm->Rank(), me);
    ASSERT_EQ(comm->Size(), n);

    // Seven values: more than one block on every size.
    std::vector<double> v(7);
    for (int i = 0; i < 7; ++i) v[i] = Value(me, i);
    comm->AllreduceSum(v.data(), v.size());
    sums[me] = v;

    // Small enough for one gather on every size, and too large for one.
    for (std::size_t bytes : {std::size_t{2}, std::size_t{21}}) {
      std::vector<std::uint8_t> mine(bytes), all(bytes * n, 0xff);
      // Each byte encodes its rank and position, at most 3 * 50 + 20 = 170, which fits a byte; the
      // 0xff fill shows any slot that was never written.
      for (std::size_t i = 0; i < bytes; ++i) mine[i] = std::uint8_t(me * 50 + i);
      comm->Allgather(mine.data(), bytes, all.data());
      for (int r = 0; r < n; ++r) {
        for (std::size_t i = 0; i < bytes; ++i)
          ASSERT_EQ(std::size_t(all[r * bytes + i]), r * 50 + i) << bytes << " bytes";
      }
    }

    std::vector<double> b(5, me);
    // The root is the last rank; with one rank it is rank 0 itself.
    comm->Broadcast(b.data(), b.size() * sizeof(double), n - 1);
    EXPECT_EQ(b, std::vector<double>(5, n - 1));

    // The partner is the rank with the low bit flipped, or the rank itself where that rank does
    // not exist, as with one rank.
    const int partner = (me ^ 1) < n ? me ^ 1 : me;
    std::vector<double> send(5), recv(5, -1.0);
    for (int i = 0; i < 5; ++i) send[i] = 10.0 * me + i;
    comm->Exchange(partner, send.data(), recv.data(), send.size() * sizeof(double));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(recv[i], 10.0 * partner + i);

    comm->Barrier();
    // Any piece larger than kLimit would show here as a larger count.
    EXPECT_LE(fake.largest, kLimit);
  });

  // The expected sums are added in rank order, and EXPECT_EQ compares the doubles exactly, so the
  // engine's sum has to keep that same order; with 4 ranks element 0 is 1e16 - 1e16 + 1 + 1 = 2.
  std::vector<double> expect(7, 0.0);
  for (int r = 0; r < n; ++r) {
    for (int i = 0; i < 7; ++i) expect[i] += Value(r, i);
  }
  for (int r = 0; r < n; ++r) EXPECT_EQ(sums[r], expect) << "rank " << r;
}

// Only powers of two, since Open refuses 3 or 6 ranks.
INSTANTIATE_TEST_SUITE_P(Ranks, HostMpiCommRanks, ::testing::Values(1, 2, 4));

}  // namespace
