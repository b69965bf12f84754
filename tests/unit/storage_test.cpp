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

namespace {

using orbitra::storage::SparePolicy;

// What a released state leaves resident: everything up to 64 MiB; beyond,
// at most 256 MiB and at most an eighth of what is available, never less
// than 64 MiB, in whole 2 MiB granules.
TEST(SparePolicy, BoundsWhatAReleasedStateLeavesResident) {
  constexpr std::size_t MiB = std::size_t{1} << 20, GiB = std::size_t{1} << 30;
  struct Case {
    std::size_t mapping;
    std::uint64_t available;
    std::size_t keep;
  };
  const Case cases[] = {
      {4096, 0, 4096},                   // small states whatever the machine has
      {64 * MiB, 0, 64 * MiB},           // 22 qubits
      {64 * MiB + 4096, 0, 64 * MiB},    // just past: unknown or no memory keeps the least
      {256 * MiB, 20 * GiB, 256 * MiB},  // 24 qubits on a roomy machine
      {GiB, 20 * GiB, 256 * MiB},        // 26 qubits: the cap
      {16 * GiB, 20 * GiB, 256 * MiB},   // 30 qubits
      {GiB, GiB, 128 * MiB},             // an eighth of what is available
      {GiB, GiB + 3 * MiB, 128 * MiB},   // rounded down to whole granules
      {128 * MiB, 100 * GiB, 128 * MiB},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SparePolicy::KeepBytes(c.mapping, c.available), c.keep) << c.mapping << " " << c.available;
}

// Memory given back past `keep` reads as zero and is no longer counted as
// written, so a state that takes the mapping over need not clear it; the
// kept part keeps what was written there.
TEST(SparePolicy, TrimmedPagesReadZeroAndAreNotCountedAsWritten) {
  constexpr std::size_t kBytes = std::size_t{8} << 20, kKeep = std::size_t{2} << 20;
  orbitra::storage::Mapping m = orbitra::storage::MapFresh(kBytes);
  ASSERT_NE(m.ptr, nullptr);
  auto* bytes = static_cast<unsigned char*>(m.ptr);
  for (std::size_t i = 0; i < kBytes; i += 4096) bytes[i] = 0xab;
  m.dirty = kBytes;
  m = orbitra::storage::KeepResident(m, kKeep);
  EXPECT_EQ(m.dirty, kKeep);
  EXPECT_EQ(m.bytes, kBytes);
  for (std::size_t i = 0; i < kBytes; i += 4096) ASSERT_EQ(bytes[i], i < kKeep ? 0xab : 0) << i;
  // Nothing written past the kept part: nothing to give back.
  m = orbitra::storage::KeepResident(m, kKeep + 4096);
  EXPECT_EQ(m.dirty, kKeep);
  orbitra::storage::Unmap(m);
}

}  // namespace
