/*
 * Checks GetBits against a table of bit strings, position lists and counts. The cases cover a
 * count equal to the string's length, positions out of order, and positions before or past either
 * end, which read as '0'.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "from_proto/GetBits.h"

namespace {

struct Case {
  std::string bits;
  std::vector<long> positions;
  std::size_t n;
  std::string expected;
};

TEST(GetBits, Table) {
  const std::vector<Case> cases = {
      {"1010", {0, 2, 9}, 2, "110"}, {"1010", {0, 2, 9}, 4, "1010"},  // whole string: positions unused
      {"1010", {3, 0, 1}, 3, "010"},                                  // order of positions kept
      {"1010", {}, 1, ""},           {"1010", {-1, 4}, 0, "00"},      // outside on either side
      {"", {0, 1}, 2, "00"},         {"", {0, 1}, 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(orbitra::utils::GetBits(c.bits, c.positions, c.n), c.expected) << c.bits << " n=" << c.n;
}

}  // namespace
