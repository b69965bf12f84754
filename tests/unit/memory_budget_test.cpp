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

// AmplitudeBytes(n, size) comes to 2^n times two values of `size` bytes, so 38 qubits of double
// take 2^38 × 16 = 2^42 bytes, read as "4 TiB"; 1536 is 1.5 × 1024, so it gets one decimal.
TEST(MemoryBudget, BytesReadAsAPersonReadsThem) {
  EXPECT_EQ(FormatBytes(512), "512 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(AmplitudeBytes(38, sizeof(double))), "4 TiB");
  EXPECT_EQ(FormatBytes(AmplitudeBytes(30, sizeof(double))), "16 GiB");
  EXPECT_EQ(FormatBytes(17.34L * (1ULL << 30)), "17.3 GiB");
  EXPECT_EQ(FormatBytes(AmplitudeBytes(64, sizeof(double))), "256 EiB");
}

// Past the binary prefixes sizes read as powers of two, exact for any
// request, also past the range of a long double and of the word.
TEST(MemoryBudget, HugeSizesReadAsPowersOfTwo) {
  EXPECT_EQ(FormatBytes(AmplitudeBytes(65, sizeof(double))), "512 EiB");
  EXPECT_EQ(FormatBytes(AmplitudeBytes(66, sizeof(double))), "2^70 bytes");
  EXPECT_EQ(FormatBytes(AmplitudeBytes(200, sizeof(double))), "2^204 bytes");
  // 1.5 × 2^80 has log2 about 80.585, so the exponent is shown rounded to one decimal.
  EXPECT_EQ(FormatBytes(1.5L * AmplitudeBytes(76, sizeof(double))), "2^80.6 bytes");
  EXPECT_EQ(orbitra::AmplitudeBytesText(200, sizeof(double)), "2^204 bytes");
  EXPECT_EQ(orbitra::AmplitudeBytesText(38, sizeof(double)), "4 TiB");
  EXPECT_EQ(orbitra::AmplitudeBytesText(100000, sizeof(double)), "2^100004 bytes");
  // The exponent UINT64_MAX - 1 + 4 is 2^64 + 2, which no 64-bit word holds, so the text must
  // still come out exact.
  EXPECT_EQ(orbitra::AmplitudeBytesText(UINT64_MAX - 1, sizeof(double)), "2^18446744073709551618 bytes");
}

TEST(MemoryBudget, RefusalSaysWhatIsNeededAndWhatIsAvailable) {
  // A need equal to what is available passes.
  EXPECT_NO_THROW(CheckFits("38 qubits need", 100, 100));
  try {
    // 12ULL << 30 is 12 GiB, which the message rounds to "about 12 GiB".
    CheckFits("38 qubits need", AmplitudeBytes(38, sizeof(double)), 12ULL << 30);
    FAIL() << "expected a refusal";
  } catch (const OutOfMemory& e) {
    EXPECT_EQ(std::string(e.what()), "38 qubits need 4 TiB; about 12 GiB is available");
  }
}

// The first statm field is the process size in pages, so the soft address-space limit ends up 1
// GiB above what is mapped.
TEST(MemoryBudget, AvailableMemoryRespectsTheAddressSpaceLimit) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  ASSERT_TRUE(statm >> pages);
  const std::uint64_t mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit capped = old;
  capped.rlim_cur = mapped + (1ULL << 30);  // 1 GiB above what is mapped now
  // Raising the soft limit past a lower hard limit would fail, so the test is skipped instead.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < capped.rlim_cur) GTEST_SKIP() << "hard limit too low";
  ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  const std::uint64_t under_cap = orbitra::AvailableHostBytes();
  // The old limit comes back before any check, so a failed check leaves the rest of the run
  // uncapped.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_LE(under_cap, 1ULL << 30);
  EXPECT_GT(under_cap, 0u);
}

TEST(MemoryBudget, AStateThatCannotFitIsRefusedAndTheOldOneKept) {
  orbitra::StateVector<double, orbitra::Backend::CPU> sv;
  sv.Resize(3);
  // A marker amplitude at index 6 (block 1, lane 2) shows whether a refused Resize touched the old
  // data.
  sv.data_[1].re[2] = 0.5;
  for (std::size_t n : {38, 45, 63, 64, 100, 200}) {
    try {
      sv.Resize(n);
      FAIL() << n;
    } catch (const OutOfMemory& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(std::to_string(n) + " qubits need ", 0), 0u) << text;
      EXPECT_NE(text.find(" is available"), std::string::npos) << text;
      if (n == 200) {
        EXPECT_EQ(text.rfind("200 qubits need 2^204 bytes; about ", 0), 0u) << text;
      }
    }
    EXPECT_EQ(sv.num_qubits_, 3u);
    EXPECT_EQ(sv.dim_, 8u);
    EXPECT_EQ(sv.data_[1].re[2], 0.5);
  }
}
