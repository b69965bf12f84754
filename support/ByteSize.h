#pragma once

#include <cstdint>
#include <string>

namespace orbitra {

// Bytes as a person reads them: "512 B", "1.5 KiB", "4 TiB", "256 EiB". From
// 2^70 up, where the binary prefixes have no familiar names left, as a power
// of two: "2^204 bytes" (or "2^80.6 bytes" between powers).
std::string FormatBytes(long double bytes);

// 2^(exponent + extra) bytes in the same form, exact for any exponent, also
// past the range of a long double or of the word.
std::string FormatPowerOfTwoBytes(std::uint64_t exponent, unsigned extra = 0);

}  // namespace orbitra
