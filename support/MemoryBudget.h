#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "support/ByteSize.h"

namespace orbitra {

// A request for memory that cannot be met, refused before any of it is
// touched. A std::bad_alloc, so callers and the host treat it as one, with a
// text a user can act on.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// What this process can still obtain: the least of the memory the system
// reports available, the headroom under the address-space limit and the
// headroom under the control group's limit (those that exist).
std::uint64_t AvailableHostBytes();

// Logs `text` at error level, then throws it as OutOfMemory: every refused
// request, host or device, is reported alike.
[[noreturn]] void RefuseWith(const std::string& text);

// Refuses with "<subject> <bytes>; about <available> is available".
[[noreturn]] void Refuse(const std::string& subject, const std::string& bytes, std::uint64_t available);
[[noreturn]] inline void Refuse(const std::string& subject, long double bytes, std::uint64_t available) {
  Refuse(subject, FormatBytes(bytes), available);
}

// Refuses unless `bytes` fit in `available`.
inline void CheckFits(const std::string& subject, long double bytes, std::uint64_t available) {
  if (bytes > static_cast<long double>(available)) Refuse(subject, bytes, available);
}

// Bytes of 2^n complex numbers of `scalar_bytes`-wide parts, without
// overflow (infinite past the range of a long double).
inline long double AmplitudeBytes(std::size_t qubits, std::size_t scalar_bytes) {
  const int exponent = static_cast<int>(std::min<std::size_t>(qubits, 1 << 20));
  return std::ldexp(2.0L * static_cast<long double>(scalar_bytes), exponent);
}

// The same size as text, exact for any qubit count ("2^204 bytes").
inline std::string AmplitudeBytesText(std::size_t qubits, std::size_t scalar_bytes) {
  return FormatPowerOfTwoBytes(qubits, static_cast<unsigned>(std::bit_width(2 * scalar_bytes) - 1));
}

inline std::string StateSubject(std::size_t qubits) {
  return std::to_string(qubits) + (qubits == 1 ? " qubit needs" : " qubits need");
}

// Refuses a state of n qubits whose `bytes` do not fit in what is available.
inline void RequireStateMemory(std::size_t qubits, long double bytes) {
  CheckFits(StateSubject(qubits), bytes, AvailableHostBytes());
}

// Refuses a state of complex numbers of `scalar_bytes`-wide parts too large
// for any machine.
[[noreturn]] inline void RefuseState(std::size_t qubits, std::size_t scalar_bytes) {
  Refuse(StateSubject(qubits), AmplitudeBytesText(qubits, scalar_bytes), AvailableHostBytes());
}

}  // namespace orbitra
