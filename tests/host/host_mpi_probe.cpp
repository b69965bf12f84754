// HostMpiComm for a Python script on MPI ranks to load (ctypes) after it
// imported cudaq: the host's own MPI plug-in underneath, no engine.
// tests/e2e/test_host_mpi_comm.py drives it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "backend/HostMpiComm.h"

namespace {

void Put(const std::string& text, char* out, std::size_t cap) {
  if (cap == 0) return;
  const std::size_t n = std::min(text.size(), cap - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Every call with data each rank can check; what is wrong, or "ok" and the
// bits of the order-sensitive sum.
std::string Calls(orbitra::RankComm& c) {
  const int me = c.Rank(), n = c.Size();
  std::string wrong;
  const auto expect = [&](bool good, const char* what) {
    if (!good && wrong.find(what) == std::string::npos) wrong += std::string(what) + " ";
  };

  // In rank order the first sums to n - 2 (for n > 2); in another order
  // its 1s may vanish into 1e16.
  std::vector<double> v(9);
  for (int i = 0; i < 9; ++i) v[i] = i ? 0.5 * (me + 1) * i : me == 0 ? 1e16 : me == 1 ? -1e16 : 1.0;
  c.AllreduceSum(v.data(), v.size());
  for (int i = 1; i < 9; ++i) expect(v[i] == 0.25 * n * (n + 1) * i, "AllreduceSum");
  expect(n < 3 || v[0] == n - 2, "AllreduceSum-order");

  for (std::size_t bytes : {std::size_t{3}, std::size_t{37}}) {
    std::vector<std::uint8_t> mine(bytes), all(bytes * n, 0xee);
    for (std::size_t i = 0; i < bytes; ++i) mine[i] = std::uint8_t(me * 60 + i);
    c.Allgather(mine.data(), bytes, all.data());
    for (int r = 0; r < n; ++r) {
      for (std::size_t i = 0; i < bytes; ++i) expect(all[r * bytes + i] == std::uint8_t(r * 60 + i), "Allgather");
    }
  }

  std::vector<std::uint8_t> b(50);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(me * 50 + i);
  c.Broadcast(b.data(), b.size(), n - 1);
  for (std::size_t i = 0; i < b.size(); ++i) expect(b[i] == std::uint8_t((n - 1) * 50 + i), "Broadcast");

  for (int mask : {1, n / 2}) {
    const int partner = mask && (me ^ mask) < n ? me ^ mask : me;
    std::vector<std::uint8_t> send(61), recv(61, 0xee);
    for (std::size_t i = 0; i < send.size(); ++i) send[i] = std::uint8_t(me * 61 + i);
    c.Exchange(partner, send.data(), recv.data(), send.size());
    for (std::size_t i = 0; i < recv.size(); ++i) expect(recv[i] == std::uint8_t(partner * 61 + i), "Exchange");
  }
  c.Barrier();

  char bits[64];
  std::snprintf(bits, sizeof bits, "%a", v[0]);
  return wrong.empty() ? std::string("ok ") + bits : "wrong: " + wrong;
}

}  // namespace

extern "C" {

// Opens the host's communicator (messages cut at `max_message_bytes`, or
// the default where 0) and runs every call. 0 and "ok <sum bits>" or what
// was wrong; 1 and the exception's message.
__attribute__((visibility("default"))) int vorn_mpi_probe(std::size_t max_message_bytes, char* out, std::size_t cap) {
  try {
    // Opened as the engine opens it, so that its refusals show.
    std::unique_ptr<orbitra::HostMpiComm> comm = orbitra::HostMpiComm::Open();
    if (max_message_bytes) {
      cudaq::MPIPlugin* plugin = cudaq::mpi::getMpiPlugin(true);
      comm = orbitra::HostMpiComm::Open(plugin->get(), plugin->getComm(), max_message_bytes);
    }
    Put(Calls(*comm), out, cap);
    return 0;
  } catch (const std::exception& e) {
    Put(e.what(), out, cap);
    return 1;
  }
}
}
