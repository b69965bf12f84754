#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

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

// Bytes in binary units as a person reads them: "4 TiB", "17.3 GiB", "512 B".
std::string FormatBytes(long double bytes);

// What this process can still obtain: the least of the memory the system
// reports available, the headroom under the address-space limit and the
// headroom under the control group's limit (those that exist).
std::uint64_t AvailableHostBytes();

// Throws OutOfMemory ("<subject> <bytes>; about <available> is available")
// after logging that text.
[[noreturn]] void Refuse(const std::string& subject, long double bytes, std::uint64_t available);

// Refuses unless `bytes` fit in `available`.
inline void CheckFits(const std::string& subject, long double bytes, std::uint64_t available) {
  if (bytes > static_cast<long double>(available)) Refuse(subject, bytes, available);
}

// Bytes of 2^n complex numbers of `scalar_bytes`-wide parts, without overflow.
inline long double AmplitudeBytes(std::size_t qubits, std::size_t scalar_bytes) {
  long double b = 2.0L * static_cast<long double>(scalar_bytes);
  for (std::size_t i = 0; i < qubits; ++i) b *= 2.0L;
  return b;
}

inline std::string StateSubject(std::size_t qubits) {
  return std::to_string(qubits) + (qubits == 1 ? " qubit needs" : " qubits need");
}

// Refuses a state of n qubits whose `bytes` do not fit in what is available.
inline void RequireStateMemory(std::size_t qubits, long double bytes) {
  CheckFits(StateSubject(qubits), bytes, AvailableHostBytes());
}

// Refuses a state too large for any machine.
[[noreturn]] inline void RefuseState(std::size_t qubits, long double bytes) {
  Refuse(StateSubject(qubits), bytes, AvailableHostBytes());
}

}  // namespace orbitra
