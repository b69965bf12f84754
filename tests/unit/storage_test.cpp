#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include "impl/state/StateVector.h"
#include "support/ThreadPool.h"

namespace {

using SV = orbitra::StateVector<double, orbitra::Backend::CPU>;
using orbitra::storage::Spare;

double Re(const SV& sv, std::size_t i) {
  return sv.data_[i >> 2].re[i & 3];
}
void Set(SV& sv, std::size_t i, double v) {
  sv.data_[i >> 2].re[i & 3] = v;
  sv.data_[i >> 2].im[i & 3] = -v;
}
bool OnlyZeroFrom(const SV& sv, std::size_t from) {
  for (std::size_t b = from >> 2; b < sv.data_.size(); ++b)
    for (int l = 0; l < 4; ++l) {
      if ((b << 2) + static_cast<std::size_t>(l) < from) continue;
      if (sv.data_[b].re[l] != 0.0 || sv.data_[b].im[l] != 0.0) return false;
    }
  return true;
}

// Grows qubit by qubit across the sizes where the storage changes hands (a
// page, the spare, a moved mapping): the amplitudes written at 10 qubits stay,
// everything new is zero, and the spare's stale contents never show.
TEST(Storage, GrowingOneQubitAtATimeKeepsTheAmplitudesAndZeroesTheRest) {
  {
    // Leave a dirty spare behind.
    SV dirty;
    dirty.Resize(21);
    for (std::size_t i = 0; i < dirty.dim_; ++i) Set(dirty, i, 1.0 + static_cast<double>(i));
    dirty.Resize(0);
  }
  ASSERT_GE(Spare::Bytes(), (std::size_t{16} << 21));
  for (bool with_spare : {true, false}) {
    if (!with_spare) Spare::Drop();
    SV sv;
    sv.Resize(10);
    for (std::size_t i = 0; i < sv.dim_; ++i) Set(sv, i, 0.5 + static_cast<double>(i));
    for (std::size_t n = 11; n <= 22; ++n) {
      sv.Resize(n);
      ASSERT_EQ(sv.data_.size(), std::size_t{1} << (n - 2));
      for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(Re(sv, i), 0.5 + static_cast<double>(i)) << n;
      ASSERT_TRUE(OnlyZeroFrom(sv, 1024)) << n << (with_spare ? " from the spare" : " fresh");
    }
    // A fresh run on storage that held amplitudes starts at |0...0>.
    sv.Resize(0);
    SV next;
    next.Resize(22);
    EXPECT_EQ(Re(next, 0), 1.0);
    EXPECT_TRUE(OnlyZeroFrom(next, 1));
  }
}

// However many states are emptied, the process keeps one spare: the largest.
TEST(Storage, AtMostOneSpareStateIsKept) {
  Spare::Drop();
  {
    SV a, b, c;
    a.Resize(18);
    b.Resize(20);
    c.Resize(19);
    a.Resize(0);
    EXPECT_EQ(Spare::Bytes(), std::size_t{16} << 18);
    b.Resize(0);
    c.Resize(0);
  }
  EXPECT_EQ(Spare::Bytes(), std::size_t{16} << 20);
  // The next state takes it over (even a small one: the memory is resident
  // either way, and its growth then costs nothing) and starts at |0...0>.
  SV next;
  next.Resize(3);
  EXPECT_EQ(Spare::Bytes(), 0u);
  EXPECT_EQ(Re(next, 0), 1.0);
  EXPECT_TRUE(OnlyZeroFrom(next, 1));
  next.Resize(0);
  EXPECT_EQ(Spare::Bytes(), std::size_t{16} << 20);
}

// A small state's page is kept apart from the large spare: the next small
// run reuses it, cleared, and the large spare stays where it was.
TEST(Storage, SmallStatesReuseTheirPageAndLeaveTheLargeSpare) {
  Spare::Drop();
  {
    SV big;
    big.Resize(18);
  }
  const std::size_t large = Spare::Bytes();
  ASSERT_EQ(large, std::size_t{16} << 18);
  SV a, b;
  b.Resize(18);  // holds the large spare while the small ones come and go
  a.Resize(4);
  const auto* page = a.data_.data();
  Set(a, 13, 0.25);
  a.Resize(0);
  b.Resize(0);
  EXPECT_EQ(Spare::Bytes(), large + orbitra::storage::kPageBytes);
  SV c, d;
  d.Resize(18);
  c.Resize(3);
  EXPECT_EQ(c.data_.data(), page);
  EXPECT_EQ(Re(c, 0), 1.0);
  EXPECT_TRUE(OnlyZeroFrom(c, 1));
  d.Resize(0);
  EXPECT_EQ(Spare::Bytes(), large);
}

std::size_t VmSizeBytes() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    std::size_t kib;
    if (key == "VmSize:" && f >> kib) return kib * 1024;
  }
  return 0;
}

// Under an address-space cap a growth that cannot fit throws, leaves the
// state as it was and holds on to nothing: a smaller growth then succeeds.
// Run in a child so the cap cannot touch the rest of the tests.
TEST(Storage, AFailedGrowthLeavesTheStateAndGivesBackWhatItTook) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own mappings do not fit under an address-space cap";
#endif
  Spare::Drop();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    orbitra::ThreadPool::Instance().SetThreads(1);
    SV sv;
    sv.Resize(20);  // 16 MiB
    for (std::size_t i = 0; i < sv.dim_; i += 4097) Set(sv, i, static_cast<double>(i + 1));
    const std::size_t before = VmSizeBytes();
    rlimit cap{before + (std::size_t{80} << 20), before + (std::size_t{80} << 20)};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
    bool threw = false;
    try {
      sv.Resize(24);  // 256 MiB: beyond the cap
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!threw) _exit(3);
    if (sv.num_qubits_ != 20 || sv.data_.size() != (std::size_t{1} << 18)) _exit(4);
    for (std::size_t i = 0; i < sv.dim_; ++i)
      if (Re(sv, i) != (i % 4097 == 0 ? static_cast<double>(i + 1) : i == 0 ? 1.0 : 0.0)) _exit(5);
    if (VmSizeBytes() > before + (std::size_t{4} << 20)) _exit(6);
    sv.Resize(22);  // 64 MiB fits
    if (Re(sv, 4097) != 4098.0 || !OnlyZeroFrom(sv, std::size_t{1} << 20)) _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2 setrlimit, 3 no throw, 4 shape, 5 amplitudes, 6 memory kept, 7 regrow";
}

}  // namespace
