#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "impl/state/AmplitudeBlock.h"
#include "impl/state/SparePolicy.h"
#include "support/MemoryBudget.h"
#include "support/ParallelFor.h"

namespace orbitra {

namespace storage {

inline constexpr std::size_t kPageBytes = 4096;
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Mappings below this are kept in the spare's small slot.
inline constexpr std::size_t kSpareMinBytes = std::size_t{1} << 20;

// An anonymous private mapping. Bytes at and past `dirty` have never been
// written since they were mapped, so they still read as zero.
struct Mapping {
  void* ptr = nullptr;
  std::size_t bytes = 0;
  std::size_t dirty = 0;
};

inline std::size_t RoundUp(std::size_t v, std::size_t to) {
  return (v + to - 1) / to * to;
}

inline void Unmap(const Mapping& m) noexcept {
  if (m.ptr != nullptr) ::munmap(m.ptr, m.bytes);
}

// Large mappings start on a huge-page boundary and ask for transparent huge
// pages (the kernel may offer them only on request): one fault then maps
// 2 MiB, and a moved mapping keeps whole huge pages.
inline void AdviseHuge(void* p, std::size_t bytes) noexcept {
  if (bytes >= kHugePageBytes) ::madvise(p, bytes, MADV_HUGEPAGE);
}

// A range of `bytes` address space at a huge-page boundary, reserved with
// `prot` (the surplus of the over-sized request is unmapped); null on failure.
inline void* MapAligned(std::size_t bytes, int prot) noexcept {
  if (bytes < kHugePageBytes) {
    void* p = ::mmap(nullptr, bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  const std::size_t span = bytes + kHugePageBytes;
  // A bare reservation is not charged against the commit limit; memory to
  // be written is, so an impossible request fails here and not on first use.
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (prot == PROT_NONE ? MAP_NORESERVE : 0);
  void* raw = ::mmap(nullptr, span, prot, flags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = RoundUp(base, kHugePageBytes);
  if (aligned > base) ::munmap(raw, aligned - base);
  const std::uintptr_t end = base + span, used_end = aligned + bytes;
  if (end > used_end) ::munmap(reinterpret_cast<void*>(used_end), end - used_end);
  return reinterpret_cast<void*>(aligned);
}

inline Mapping MapFresh(std::size_t bytes) noexcept {
  void* p = MapAligned(bytes, PROT_READ | PROT_WRITE);
  if (p == nullptr) return {};
  AdviseHuge(p, bytes);
  return {p, bytes, 0};
}

// Grows m to `bytes` without copying: in place where the address space after
// it is free, else its pages move to a fresh huge-page-aligned range. The new
// part reads as zero. On failure m is untouched and false is returned.
inline bool Grow(Mapping& m, std::size_t bytes) noexcept {
  void* p = ::mremap(m.ptr, m.bytes, bytes, 0);
  if (p == MAP_FAILED) {
    void* target = MapAligned(bytes, PROT_NONE);
    if (target != nullptr) {
      p = ::mremap(m.ptr, m.bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
      if (p == MAP_FAILED) ::munmap(target, bytes);
    }
    // Under an address-space cap the reservation itself may be what does
    // not fit: let the kernel pick the place.
    if (p == MAP_FAILED) p = ::mremap(m.ptr, m.bytes, bytes, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) return false;
  AdviseHuge(p, bytes);
  m.ptr = p;
  m.bytes = bytes;
  return true;
}

// Gives the pages of m from `keep` bytes on back to the system (the address
// range stays mapped); they read as zero when touched again.
inline Mapping KeepResident(Mapping m, std::size_t keep) noexcept {
  if (keep < m.dirty && ::madvise(static_cast<char*>(m.ptr) + keep, m.bytes - keep, MADV_DONTNEED) == 0) m.dirty = keep;
  return m;
}

// The process-wide spare: the storage of the last state emptied, kept for
// the next run so it need not be faulted in again. At most one mapping is
// kept however many simulators the process holds; a second one released
// replaces it only if it is larger; of a large one only what SparePolicy
// allows stays resident. Small mappings (under kSpareMinBytes)
// have a slot of their own, so a loop of small runs does not map, fault and
// unmap a page each run (7 us a run, measured) nor evict a large spare.
class Spare {
 public:
  static void Give(const Mapping& m) noexcept {
    if (m.ptr == nullptr) return;
    Mapping dropped = Trim(m);
    {
      std::lock_guard lock(Mutex());
      Mapping& slot = m.bytes < kSpareMinBytes ? Small() : Slot();
      if (slot.bytes < m.bytes) std::swap(dropped, slot);
    }
    Unmap(dropped);
  }

  // The spare if it holds at least `bytes` (the large one first), else an
  // empty mapping.
  static Mapping Take(std::size_t bytes) noexcept {
    std::lock_guard lock(Mutex());
    for (Mapping* slot : {&Slot(), &Small()})
      if (slot->ptr != nullptr && slot->bytes >= bytes) return std::exchange(*slot, Mapping{});
    return {};
  }

  // Unmaps the spares; true if there was one.
  static bool Drop() noexcept {
    Mapping large, small;
    {
      std::lock_guard lock(Mutex());
      large = std::exchange(Slot(), Mapping{});
      small = std::exchange(Small(), Mapping{});
    }
    Unmap(large);
    Unmap(small);
    return large.ptr != nullptr || small.ptr != nullptr;
  }

  static std::size_t Bytes() noexcept {
    std::lock_guard lock(Mutex());
    return Slot().bytes + Small().bytes;
  }

 private:
  static Mapping Trim(const Mapping& m) noexcept {
    if (m.bytes <= SparePolicy::kAlwaysKeepBytes) return m;
    std::uint64_t available = 0;  // unknown: keep the least
    try {
      available = AvailableHostBytes();
    } catch (...) {
    }
    return KeepResident(m, SparePolicy::KeepBytes(m.bytes, available));
  }

  static std::mutex& Mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
  }
  static Mapping& Slot() {
    static Mapping* s = new Mapping;
    return *s;
  }
  static Mapping& Small() {
    static Mapping* s = new Mapping;
    return *s;
  }
};

// memset / memcpy of large ranges split over the pool.
inline void ZeroBytes(char* p, std::size_t bytes) {
  const std::size_t blocks = bytes / sizeof(AmplitudeBlock);
  ParallelFor(blocks, kParallelGrainBlocks, [&](std::size_t b, std::size_t e) {
    std::memset(p + b * sizeof(AmplitudeBlock), 0, (e - b) * sizeof(AmplitudeBlock));
  });
  std::memset(p + blocks * sizeof(AmplitudeBlock), 0, bytes - blocks * sizeof(AmplitudeBlock));
}

inline void CopyBlocks(AmplitudeBlock* to, const AmplitudeBlock* from, std::size_t blocks) {
  ParallelFor(blocks, kParallelGrainBlocks, [&](std::size_t b, std::size_t e) {
    std::memcpy(static_cast<void*>(to + b), from + b, (e - b) * sizeof(AmplitudeBlock));
  });
}

}  // namespace storage

// The amplitude blocks of a state in one anonymous mapping. Growing never
// copies in the common case (the mapping is extended or its pages moved),
// new blocks read as zero, and emptied storage becomes the process-wide
// spare that the next growth takes over instead of faulting memory in anew.
class AmplitudeStorage {
 public:
  AmplitudeStorage() = default;
  AmplitudeStorage(const AmplitudeStorage&) = delete;
  AmplitudeStorage& operator=(const AmplitudeStorage&) = delete;
  ~AmplitudeStorage() { release(); }

  AmplitudeBlock* data() noexcept { return static_cast<AmplitudeBlock*>(map_.ptr); }
  const AmplitudeBlock* data() const noexcept { return static_cast<const AmplitudeBlock*>(map_.ptr); }
  // The same 64-byte blocks as another block type of that size (a
  // single-precision state's); one state is only ever read as one type.
  template <class Block>
  Block* As() noexcept {
    static_assert(sizeof(Block) == sizeof(AmplitudeBlock));
    return static_cast<Block*>(map_.ptr);
  }
  template <class Block>
  const Block* As() const noexcept {
    static_assert(sizeof(Block) == sizeof(AmplitudeBlock));
    return static_cast<const Block*>(map_.ptr);
  }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return map_.bytes / sizeof(AmplitudeBlock); }
  bool empty() const noexcept { return size_ == 0; }
  AmplitudeBlock& operator[](std::size_t i) noexcept { return data()[i]; }
  const AmplitudeBlock& operator[](std::size_t i) const noexcept { return data()[i]; }
  AmplitudeBlock* begin() noexcept { return data(); }
  AmplitudeBlock* end() noexcept { return data() + size_; }
  const AmplitudeBlock* begin() const noexcept { return data(); }
  const AmplitudeBlock* end() const noexcept { return data() + size_; }

  // Sets the block count; blocks past the old count are zero. Throws
  // std::bad_alloc and leaves everything as it was if memory runs out.
  void resize(std::size_t blocks) {
    if (blocks <= size_) {
      size_ = blocks;
      return;
    }
    if (blocks > static_cast<std::size_t>(-1) / 2 / sizeof(AmplitudeBlock)) throw std::bad_alloc();
    const std::size_t used = size_ * sizeof(AmplitudeBlock), wanted = blocks * sizeof(AmplitudeBlock);
    if (wanted > map_.bytes) Acquire(storage::RoundUp(wanted, storage::kPageBytes));
    // Only bytes written since they were mapped need clearing.
    if (map_.dirty > used) storage::ZeroBytes(static_cast<char*>(map_.ptr) + used, std::min(map_.dirty, wanted) - used);
    map_.dirty = std::max(map_.dirty, wanted);
    size_ = blocks;
  }

  void swap(AmplitudeStorage& other) noexcept {
    std::swap(map_, other.map_);
    std::swap(size_, other.size_);
  }

  // Empties the storage and gives its memory up (to the spare).
  void release() noexcept {
    storage::Spare::Give(map_);
    map_ = {};
    size_ = 0;
  }

 private:
  // Makes map_ at least `bytes` long, keeping its first size_ blocks.
  void Acquire(std::size_t bytes) {
    storage::Mapping spare = storage::Spare::Take(bytes);
    if (spare.ptr != nullptr) {
      storage::CopyBlocks(static_cast<AmplitudeBlock*>(spare.ptr), data(), size_);
      spare.dirty = std::max(spare.dirty, size_ * sizeof(AmplitudeBlock));
      // The copied blocks are in place; clear from there on.
      storage::Mapping old = std::exchange(map_, spare);
      old.dirty = std::max(old.dirty, size_ * sizeof(AmplitudeBlock));
      storage::Spare::Give(old);
      return;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (map_.ptr != nullptr) {
        if (storage::Grow(map_, bytes)) return;
      } else {
        storage::Mapping fresh = storage::MapFresh(bytes);
        if (fresh.ptr != nullptr) {
          map_ = fresh;
          return;
        }
      }
      // A spare too small to use still holds memory: give it back and retry.
      if (!storage::Spare::Drop()) break;
    }
    throw std::bad_alloc();
  }

  storage::Mapping map_;
  std::size_t size_ = 0;
};

}  // namespace orbitra
