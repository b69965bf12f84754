#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace orbitra {

namespace from_proto {
// One shot's outcome: entry k belongs to the k-th sampled qubit.
using BitVector = std::vector<bool>;
}  // namespace from_proto

namespace utils {

// The low `count` bits of x, most significant first; a wider x gives its top
// `count` bits, a negative x all false. The bit length is exact, so values
// above 2^53 are not misjudged by a floating-point logarithm.
template <std::integral T>
std::vector<bool> Int2BitArray(T x, std::size_t count) {
  std::vector<bool> out(count, false);
  if (x <= 0) return out;
  using U = std::make_unsigned_t<T>;
  const U ux = static_cast<U>(x);
  const std::size_t width = std::max<std::size_t>(static_cast<std::size_t>(std::bit_width(ux)), count);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t bit = width - 1 - j;
    out[j] = bit < sizeof(U) * 8 && ((ux >> bit) & 1u) != 0;
  }
  return out;
}

}  // namespace utils
}  // namespace orbitra
