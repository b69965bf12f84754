// The refusal of states that cannot fit: sizes, texts, and the state
// vector's check before it touches memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "impl/state/StateVector.h"
#include "support/MemoryBudget.h"

using orbitra::AmplitudeBytes;
using orbitra::CheckFits;
using orbitra::FormatBytes;
using orbitra::OutOfMemory;

TEST(MemoryBudget, BytesReadAsAPersonReadsThem) {
  EXPECT_EQ(FormatBytes(512), "512 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(AmplitudeBytes(38, sizeof(double))), "4 TiB");
  EXPECT_EQ(FormatBytes(AmplitudeBytes(30, sizeof(double))), "16 GiB");
  EXPECT_EQ(FormatBytes(17.34L * (1ULL << 30)), "17.3 GiB");
  EXPECT_EQ(FormatBytes(AmplitudeBytes(64, sizeof(double))), "256 EiB");
}

TEST(MemoryBudget, RefusalSaysWhatIsNeededAndWhatIsAvailable) {
  EXPECT_NO_THROW(CheckFits("38 qubits need", 100, 100));
  try {
    CheckFits("38 qubits need", AmplitudeBytes(38, sizeof(double)), 12ULL << 30);
    FAIL() << "expected a refusal";
  } catch (const OutOfMemory& e) {
    EXPECT_EQ(std::string(e.what()), "38 qubits need 4 TiB; about 12 GiB is available");
  }
}

TEST(MemoryBudget, AvailableMemoryRespectsTheAddressSpaceLimit) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  ASSERT_TRUE(statm >> pages);
  const std::uint64_t mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit capped = old;
  capped.rlim_cur = mapped + (1ULL << 30);  // 1 GiB above what is mapped now
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < capped.rlim_cur) GTEST_SKIP() << "hard limit too low";
  ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  const std::uint64_t under_cap = orbitra::AvailableHostBytes();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_LE(under_cap, 1ULL << 30);
  EXPECT_GT(under_cap, 0u);
}

TEST(MemoryBudget, AStateThatCannotFitIsRefusedAndTheOldOneKept) {
  orbitra::StateVector<double, orbitra::Backend::CPU> sv;
  sv.Resize(3);
  sv.data_[1].re[2] = 0.5;
  for (std::size_t n : {38, 45, 63, 64, 100}) {
    try {
      sv.Resize(n);
      FAIL() << n;
    } catch (const OutOfMemory& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(std::to_string(n) + " qubits need ", 0), 0u) << text;
      EXPECT_NE(text.find(" is available"), std::string::npos) << text;
    }
    EXPECT_EQ(sv.num_qubits_, 3u);
    EXPECT_EQ(sv.dim_, 8u);
    EXPECT_EQ(sv.data_[1].re[2], 0.5);
  }
}
