/*
 * Checks Int2BitArray against a table. The value is written in binary, most significant bit first,
 * padded with leading zeros to count bits, or cut to its top count bits when it is longer.
 * Negative values give all zeros. The same is then checked for int, unsigned char and unsigned
 * long.
 */
#include "from_proto/Int2BitArray.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Turns the bits into '0' and '1' characters in order, so a failing case prints as readable text.
std::string AsText(const std::vector<bool>& bits) {
  std::string s;
  for (bool b : bits) s += b ? '1' : '0';
  return s;
}

TEST(Int2BitArray, MostSignificantBitFirst) {
  struct Case {
    long x;
    std::size_t count;
    std::string bits;
  };
  const Case cases[] = {
      {6, 4, "0110"},
      {0, 3, "000"},
      {5, 2, "10"},  // wider than count: its top bits
      {-3, 2, "00"},
      {LONG_MIN, 4, "0000"},
      {1, 1, "1"},
      {7, 0, ""},
      {8, 4, "1000"},
      {LONG_MAX, 63, std::string(63, '1')},
      {LONG_MAX, 64,
       [] {
         std::string s(64, '1');
         s[0] = '0';
         return s;
       }()},
      // 2^54 - 1 rounds up to 2^54 as a double; its bit length is still 54.
      {(1L << 54) - 1, 54, std::string(54, '1')},
      {(1L << 54) - 1, 3, "111"},
      {(1L << 53) + 1, 2, "10"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AsText(orbitra::utils::Int2BitArray<long>(c.x, c.count)), c.bits) << c.x << " / " << c.count;
}

TEST(Int2BitArray, OtherIntegralTypes) {
  EXPECT_EQ(AsText(orbitra::utils::Int2BitArray<int>(6, 4)), "0110");
  // 255 is eight ones, so its top three bits are 111.
  EXPECT_EQ(AsText(orbitra::utils::Int2BitArray<unsigned char>(255, 3)), "111");
  EXPECT_EQ(AsText(orbitra::utils::Int2BitArray<unsigned long>(~0UL, 2)), "11");
}

}  // namespace
