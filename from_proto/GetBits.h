#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orbitra::utils {

// Picks the characters of bits at positions, in order; positions past the end
// read as '0'. When n equals the length of bits the whole string is meant and
// it is returned as it is.
inline std::string GetBits(const std::string& bits, const std::vector<long>& positions, std::size_t n) {
  if (n == bits.size()) return bits;
  std::string out;
  out.reserve(positions.size());
  for (long p : positions) {
    // Negative positions are outside the string too.
    const bool inside = p >= 0 && static_cast<std::size_t>(p) < bits.size();
    out.push_back(inside ? bits[static_cast<std::size_t>(p)] : '0');
  }
  return out;
}

}  // namespace orbitra::utils
