#include "support/ByteSize.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

namespace orbitra {

namespace {

// Units up to EiB; past 1024 EiB sizes are powers of two.
constexpr int kPowerFormFrom = 70;

}  // namespace

std::string FormatBytes(long double bytes) {
  char text[64];
  if (std::isnan(bytes)) return "an unknown number of bytes";
  if (std::isinf(bytes))
    return "more than 2^" + std::to_string(std::numeric_limits<long double>::max_exponent) + " bytes";
  if (bytes >= std::ldexp(1.0L, kPowerFormFrom)) {
    int exponent = 0;
    const long double fraction = std::frexp(bytes, &exponent);  // bytes = fraction * 2^exponent, fraction in [0.5, 1)
    if (fraction == 0.5L) return FormatPowerOfTwoBytes(static_cast<std::uint64_t>(exponent - 1));
    std::snprintf(text, sizeof text, "2^%.1Lf bytes", std::log2(bytes));
    return text;
  }
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t u = 0;
  while (bytes >= 1024.0L && u + 1 < std::size(units)) {
    bytes /= 1024.0L;
    ++u;
  }
  // Whole numbers print without a fraction: "4 TiB", not "4.0 TiB".
  const long double rounded = std::round(bytes * 10.0L) / 10.0L;
  if (rounded == std::floor(rounded))
    std::snprintf(text, sizeof text, "%.0Lf %s", rounded, units[u]);
  else
    std::snprintf(text, sizeof text, "%.1Lf %s", rounded, units[u]);
  return text;
}

std::string FormatPowerOfTwoBytes(std::uint64_t exponent, unsigned extra) {
  if (exponent < kPowerFormFrom && exponent + extra < kPowerFormFrom)
    return FormatBytes(std::ldexp(1.0L, static_cast<int>(exponent + extra)));
  // The sum in decimal digits, so no exponent wraps.
  std::string digits = std::to_string(exponent);
  for (auto it = digits.rbegin(); extra != 0 && it != digits.rend(); ++it) {
    const unsigned d = static_cast<unsigned>(*it - '0') + extra;
    *it = static_cast<char>('0' + d % 10);
    extra = d / 10;
  }
  if (extra != 0) digits.insert(0, std::to_string(extra));
  return "2^" + digits + " bytes";
}

}  // namespace orbitra
