#pragma once

#include <cstddef>
#include <vector>

#include "common/QuditIdTracker.h"

namespace orbitra {

// The host's id tracker offers only take and return. Ids come out lowest
// first and returning every id taken restores an equivalent tracker, which
// is how these learn and undo what the host's allocation does.

// The `count` ids the next allocation of `count` qubits will take.
inline std::vector<std::size_t> PeekNextIds(cudaq::QuditIdTracker& tracker, std::size_t count) {
  std::vector<std::size_t> ids(count);
  for (auto& id : ids) id = tracker.getNextIndex();
  for (std::size_t id : ids) tracker.returnIndex(id);
  return ids;
}

inline void ReturnIds(cudaq::QuditIdTracker& tracker, const std::vector<std::size_t>& ids) {
  for (std::size_t id : ids) tracker.returnIndex(id);
}

// Gives back every allocated id, leaving the tracker as new. Free ids come
// out in ascending order; once `taken` free ids have been drawn and the last
// is x, the ids below x that were not drawn are allocated. When they number
// as many as are allocated, every allocated id lies below x.
inline void ReturnAllIds(cudaq::QuditIdTracker& tracker) {
  const std::size_t allocated = tracker.numAllocated();
  if (allocated == 0) return;
  std::size_t taken = 0, last = 0;
  do {
    last = tracker.getNextIndex();
    ++taken;
  } while (last + 1 - taken != allocated);
  // Allocated and drawn ids alike: all of [0, last] goes back once.
  for (std::size_t id = 0; id <= last; ++id) tracker.returnIndex(id);
}

}  // namespace orbitra
