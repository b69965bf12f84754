#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "impl/state/CpuStateVector.h"
#include "support/Exceptions.h"
#include "support/LogAndThrow.h"
#include "support/MemoryBudget.h"
#include "support/ParallelFor.h"

namespace orbitra {

// Refuses n qubits (`blocks` blocks) when the storage cannot fit in what the
// process can still obtain plus what the state (`held` blocks) and the spare
// already hold: growth extends memory in place, and a failed growth gives the
// spare back before it gives up.
// Smaller states are not checked: reading what is available costs 15 us
// (measured), 3% of a small circuit's run, and such a growth that fails
// still throws std::bad_alloc from the mapping.
inline void RequireStorage(std::size_t n, std::size_t blocks, std::size_t held) {
  constexpr long double kUncheckedBytes = 16 << 20;
  const long double bytes = static_cast<long double>(blocks) * sizeof(AmplitudeBlock);
  if (blocks <= held || bytes <= kUncheckedBytes) return;
  const std::uint64_t own = (held + storage::Spare::Bytes() / sizeof(AmplitudeBlock)) * sizeof(AmplitudeBlock);
  const std::uint64_t available = AvailableHostBytes();
  CheckFits(StateSubject(n), bytes, available > UINT64_MAX - own ? UINT64_MAX : available + own);
}

template <class T>
void CpuStateVector<T>::Resize(std::size_t n) {
  if (n == std::numeric_limits<std::size_t>::max())
    LogAndThrow(log_header_, "Resize: Number of qubits has to be less than max!");
  if (n == 0) {
    // The storage goes to the process-wide spare, where the next run (of this
    // or any simulator) takes it over; the host never destroys simulators, so
    // nothing more than that one spare outlives a run.
    data_.release();
    DropSnapshot();
    classical_bits_.clear();
    decltype(samples_)().swap(samples_);
    dim_ = 0;
    num_qubits_ = 0;
    return;
  }
  // Too large for any machine: refused before any sizing.
  if (n >= kMaxQubits) RefuseState(n, sizeof(T));
  const std::size_t old_qubits = num_qubits_;
  // Refuse what cannot fit before touching memory; grow first so a failed
  // allocation leaves the state as it was. New blocks are zero: the old state
  // tensored with |0> on the new top qubits (a one-qubit state keeps its zero
  // lanes 2 and 3).
  RequireStorage(n, BlockCount(n), data_.capacity());
  classical_bits_.reserve(n);
  data_.resize(BlockCount(n));
  classical_bits_.resize(n, false);
  dim_ = std::size_t{1} << n;
  num_qubits_ = n;
  if (n < old_qubits) {
    SetInitialState();
  } else if (old_qubits == 0) {
    BlockData()[0].re[0] = 1;
  }
}

template <class T>
void CpuStateVector<T>::ExportAmplitudes(std::complex<T>* out) const {
  const std::size_t lanes = std::min<std::size_t>(dim_, kLanes);
  const Block* d = BlockData();
  ParallelFor(data_.size(), kBlocksPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b)
      for (std::size_t l = 0; l < lanes; ++l) out[kLanes * b + l] = {d[b].re[l], d[b].im[l]};
  });
}

template <class T>
void CpuStateVector<T>::ImportAmplitudes(std::size_t n, const std::complex<T>* in) {
  if (n == 0) {
    Resize(0);
    return;
  }
  if (n >= kMaxQubits) RefuseState(n, sizeof(T));
  const std::size_t blocks = BlockCount(n);
  const std::size_t lanes = std::min<std::size_t>(std::size_t{1} << n, kLanes);
  auto fill = [&](Block* dst) {
    ParallelFor(blocks, kBlocksPerChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        Block blk{};
        for (std::size_t l = 0; l < lanes; ++l) {
          blk.re[l] = in[kLanes * b + l].real();
          blk.im[l] = in[kLanes * b + l].imag();
        }
        dst[b] = blk;
      }
    });
  };
  // Growing fails before anything changes, and the storage is overwritten
  // whole afterwards.
  RequireStorage(n, blocks, data_.capacity());
  classical_bits_.reserve(n);
  data_.resize(blocks);
  fill(BlockData());
  classical_bits_.resize(n, false);
  dim_ = std::size_t{1} << n;
  num_qubits_ = n;
}

template <class T>
void CpuStateVector<T>::ResizeData(std::size_t nblocks) {
  const std::size_t s = data_.size();
  if (nblocks > s) {
    data_.resize(nblocks);  // the new blocks are zero
    if (s == 0) SetInitialState();
  } else if (nblocks < s) {
    data_.resize(nblocks);
  }
}

template <class T>
void CpuStateVector<T>::SetInitialState() {
  if (dim_ == 0)
    throw exceptions::Simulator("StateVector: SetInitialState", "Impossible to set Zero state for 0 qubits");
  storage::ZeroBytes(reinterpret_cast<char*>(data_.data()), data_.size() * sizeof(AmplitudeBlock));
  BlockData()[0].re[0] = 1;
}

}  // namespace orbitra
