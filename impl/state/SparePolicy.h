#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orbitra::storage {

// How much of a released state's memory stays resident as the spare for the
// next run. Small and medium states are kept whole: taking them over spares
// the next run its page faults. Beyond that, an idle process should not hold
// memory the machine may need, so only a bounded prefix stays; the rest goes
// back to the system at once (and is faulted in again if a run needs it).
struct SparePolicy {
  // Kept whole without asking what the machine has left: 22 qubits.
  static constexpr std::size_t kAlwaysKeepBytes = std::size_t{64} << 20;
  // Never more than this (24 qubits)...
  static constexpr std::size_t kMaxKeepBytes = std::size_t{256} << 20;
  // ...nor more than this share of the memory still available.
  static constexpr std::uint64_t kAvailableShare = 8;
  static constexpr std::size_t kGranuleBytes = std::size_t{2} << 20;

  // Bytes of a mapping of `mapping_bytes` to keep resident, with
  // `available_bytes` free for the process; a multiple of kGranuleBytes
  // unless the whole mapping is kept.
  static constexpr std::size_t KeepBytes(std::size_t mapping_bytes, std::uint64_t available_bytes) {
    if (mapping_bytes <= kAlwaysKeepBytes) return mapping_bytes;
    const std::uint64_t share = available_bytes / kAvailableShare;
    std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(share, kMaxKeepBytes));
    limit = std::max(limit, kAlwaysKeepBytes) / kGranuleBytes * kGranuleBytes;
    return std::min(mapping_bytes, limit);
  }
};

}  // namespace orbitra::storage
