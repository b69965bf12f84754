// The environment variables Vorn reads take only their documented values.
#include "support/Settings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using namespace orbitra::settings;

// Unset and empty are treated alike: both leave fusion on with width 5. Rejected inputs include a
// leading space, a plus sign, a decimal point, trailing text and a number too large for 64 bits,
// so the parser cannot simply wrap, saturate or ignore leading or trailing characters.
TEST(Settings, FusionTakesOffOrAWidthFromOneToFive) {
  EXPECT_TRUE(ParseFusion(nullptr).on);
  EXPECT_EQ(ParseFusion(nullptr).max_width, 5u);
  EXPECT_EQ(ParseFusion("").max_width, 5u);
  EXPECT_FALSE(ParseFusion("0").on);
  for (std::size_t k = 1; k <= 5; ++k) {
    const Fusion f = ParseFusion(std::to_string(k).c_str());
    EXPECT_TRUE(f.on);
    EXPECT_EQ(f.max_width, k);
  }
  // Each bad value must throw std::invalid_argument whose text quotes the raw value, e.g. "6"
  // gives VORN_FUSION="6" followed by the fixed explanation.
  for (const char* bad : {"abc", "-3", "6", "2x", " 2", "+1", "1.0", "99999999999999999999"}) {
    try {
      ParseFusion(bad);
      // Reached only when the parser returns instead of throwing.
      ADD_FAILURE() << bad << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("VORN_FUSION=\"") + bad +
                                           "\" is not a valid setting: use 0 (fusion off) or 1 to 5 (the widest "
                                           "fused product, in qubits), or leave it unset (up to 5)");
    }
  }
}

// Same grammar as the CPU setting but with a bound of 6 and a default of 4. Both ends, 1 and 6,
// are checked, and 7 is the first value refused.
TEST(Settings, GpuFusionTakesOffOrAWidthFromOneToSix) {
  EXPECT_TRUE(ParseGpuFusion(nullptr).on);
  EXPECT_EQ(ParseGpuFusion(nullptr).max_width, 4u);
  EXPECT_EQ(ParseGpuFusion("").max_width, 4u);
  EXPECT_FALSE(ParseGpuFusion("0").on);
  EXPECT_EQ(ParseGpuFusion("6").max_width, 6u);
  EXPECT_EQ(ParseGpuFusion("1").max_width, 1u);
  for (const char* bad : {"7", "abc", "-1", " 3"}) {
    try {
      ParseGpuFusion(bad);
      ADD_FAILURE() << bad << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("VORN_GPU_FUSION=\"") + bad +
                                           "\" is not a valid setting: use 0 (fusion off) or 1 to 6 (the widest "
                                           "fused product, in qubits), or leave it unset (up to 4)");
    }
  }
}

// A strict flag: "00" is refused although it reads as zero, so only the exact texts "0" and "1"
// pass. Unset and empty both mean on.
TEST(Settings, RotationsTakeZeroOrOne) {
  EXPECT_TRUE(ParseRotations(nullptr));
  EXPECT_TRUE(ParseRotations(""));
  EXPECT_TRUE(ParseRotations("1"));
  EXPECT_FALSE(ParseRotations("0"));
  for (const char* bad : {"x", "2", "-1", "00", "on", "true"}) {
    try {
      ParseRotations(bad);
      ADD_FAILURE() << bad << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("VORN_ROTATIONS=\"") + bad +
                                           "\" is not a valid setting: use 0 (rotation passes off) or 1 (on), or "
                                           "leave it unset (on)");
    }
  }
}

// The bound 1048576 is inclusive and one more is refused. Zero is valid and means no branch states
// are kept. A unit suffix or a fraction is refused.
TEST(Settings, BranchMemoryTakesWholeMibUpToTheBound) {
  EXPECT_EQ(ParseBranchMib(nullptr), 2048u);
  EXPECT_EQ(ParseBranchMib(""), 2048u);
  EXPECT_EQ(ParseBranchMib("0"), 0u);
  EXPECT_EQ(ParseBranchMib("1048576"), 1048576u);
  for (const char* bad : {"x", "-1", "1.5", "1048577", "2GiB", " 3"}) {
    try {
      ParseBranchMib(bad);
      ADD_FAILURE() << bad << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("VORN_BRANCH_MIB=\"") + bad +
                                           "\" is not a valid setting: use a whole number of MiB from 0 (no branch "
                                           "states kept) to 1048576, or leave it unset (2048)");
    }
  }
}

// Unlike the other settings, bad values do not throw. They yield the cores argument as the count,
// plus a warning. A valid count above the cores is clamped to the cores without a warning,
// surrounding spaces are accepted, and for a list only the first element counts.
TEST(Settings, ThreadsFallBackToTheCoresWithAWarning) {
  EXPECT_EQ(ParseThreads(nullptr, 4).count, 4u);
  EXPECT_EQ(ParseThreads("2", 4).count, 2u);
  EXPECT_EQ(ParseThreads("1000", 4).count, 4u);  // never more than the cores
  EXPECT_EQ(ParseThreads("3,2", 4).count, 3u);   // nested list: the outer level's count
  EXPECT_EQ(ParseThreads(" 2 ", 4).count, 2u);   // as OpenMP runtimes read it
  for (const char* fine : {"", "2", "1000", "3,2"}) EXPECT_EQ(ParseThreads(fine, 4).warning, "") << fine;
  // ",4" fails because the list must start with a number, and "0" fails because the count must be
  // positive.
  for (const char* bad : {"abc", "0", "-2", "2x", ",4"}) {
    const Threads t = ParseThreads(bad, 4);
    EXPECT_EQ(t.count, 4u) << bad;
    EXPECT_EQ(t.warning, std::string("OMP_NUM_THREADS=\"") + bad +
                             "\" is not a positive whole number (or a list starting with one); Vorn uses 4 threads, "
                             "the cores it may run on");
  }
}

}  // namespace

namespace {

// The CPU capability is passed in rather than probed, so every case runs on any machine. Unset or
// empty picks the widest kind the flag allows.
TEST(Settings, SimdTakesAvx2OrAvx512WhereTheCpuHasIt) {
  struct Case {
    const char* value;
    bool cpu_has_avx512;
    Simd want;
  };
  const Case fine[] = {
      {nullptr, true, Simd::kAvx512}, {"", true, Simd::kAvx512},    {nullptr, false, Simd::kAvx2},
      {"avx2", true, Simd::kAvx2},    {"avx2", false, Simd::kAvx2}, {"avx512", true, Simd::kAvx512},
  };
  // A null value is printed as "unset" because streaming a null char pointer is undefined.
  for (const Case& c : fine) EXPECT_EQ(ParseSimd(c.value, c.cpu_has_avx512), c.want) << (c.value ? c.value : "unset");
  const std::string takes =
      "use avx2 (AVX2 kernels only) or avx512 (AVX-512 kernels where Vorn has them), or leave it unset (the widest "
      "the CPU has)";
  // Matching is case-sensitive and exact. "avx512" on a CPU without AVX-512 gets its own
  // explanation instead of the list of accepted values.
  const std::pair<const char*, std::string> bad[] = {
      {"AVX2", takes},
      {"avx", takes},
      {"sse", takes},
      {" avx2", takes},
      {"1", takes},
      {"avx512", "this CPU lacks AVX-512 (F, DQ and VL); use avx2, or leave it unset"},  // on a CPU without
  };
  for (const auto& [value, text] : bad) {
    try {
      // Called with the CPU flag false, so "avx512" takes the missing-CPU path; the other values
      // fail whatever the flag.
      ParseSimd(value, false);
      ADD_FAILURE() << value << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("VORN_SIMD=\"") + value + "\" is not a valid setting: " + text);
    }
  }
}

}  // namespace
