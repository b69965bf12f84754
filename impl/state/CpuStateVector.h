#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "impl/state/AmplitudeBlock.h"
#include "impl/state/AmplitudeStorage.h"
#include "impl/state/BlockLayout.h"

namespace orbitra {

class Xoshiro256Rng;

// Amplitudes of all qubits in host memory. Basis index i lives in block
// i >> kLaneBits, lane i & (kLanes - 1) (two lane bits in double, three in
// float); qubit q is bit q of i.
template <class T>
class alignas(32) CpuStateVector {
 public:
  static const std::string log_header_;
  using Block = typename BlockLayout<T>::Block;
  static constexpr std::size_t kLaneBits = BlockLayout<T>::kLaneBits;
  static constexpr std::size_t kLanes = BlockLayout<T>::kLanes;

  Block* BlockData() noexcept { return data_.template As<Block>(); }
  const Block* BlockData() const noexcept { return data_.template As<Block>(); }

  CpuStateVector() = default;
  CpuStateVector(const CpuStateVector&) = delete;
  CpuStateVector& operator=(const CpuStateVector&) = delete;
  virtual ~CpuStateVector() = default;

  // Sets the qubit count to n. Growing keeps every amplitude and puts the
  // new qubits in |0>; an empty state starts at |0...0>; n = 0 empties it.
  void Resize(std::size_t n);
  void ResizeData(std::size_t nblocks);
  void SetInitialState();
  // Empties the state and gives its memory back to the system instead of
  // keeping it as the process's spare: after a failed run, which is often
  // one that ran out of memory.
  void ReleaseMemory() {
    Resize(0);
    storage::Spare::Drop();
  }

  // All dim_ amplitudes in plain order, index i at out[i].
  void ExportAmplitudes(std::complex<T>* out) const;
  // Makes the state n qubits holding in[0 .. 2^n). If storage cannot be
  // obtained the state is left as it was.
  void ImportAmplitudes(std::size_t n, const std::complex<T>* in);

  void Measure(const std::vector<long>& idx, const std::vector<long>& ct, Xoshiro256Rng* rng);
  void Reset(std::size_t q, Xoshiro256Rng* rng);
  void Sample(const std::vector<std::size_t>& qubits, Xoshiro256Rng* rng, std::size_t nb_samples);
  // nb_samples shots as (basis index, count), ascending by index; counts add
  // up to nb_samples. One draw per shot.
  std::vector<std::pair<std::size_t, std::size_t>> SampleIndices(Xoshiro256Rng* rng, std::size_t nb_samples);

  // Noise channels act through these. The reduced density matrix of
  // `qubits` (1 to kMaxChannelQubits of them): 2^k x 2^k in row order, bit j
  // of the row and column index the value of qubits[j].
  static constexpr std::size_t kMaxChannelQubits = 3;
  std::vector<std::complex<T>> ReducedDensityMatrix(const std::vector<std::size_t>& qubits) const;
  // Any 2^k x 2^k matrix, unitary or not, in row order with bit j of its
  // index = targets[j]; with controls it acts where all of them are 1.
  void ApplyMatrix(const std::vector<std::size_t>& targets, const std::vector<std::complex<T>>& matrix,
                   const std::vector<std::size_t>& controls = {});
  // A complex-float state takes complex-double matrices as well (noise
  // channels keep theirs in double), rounded once when laid out.
  void ApplyMatrix(const std::vector<std::size_t>& targets, const std::vector<std::complex<double>>& matrix,
                   const std::vector<std::size_t>& controls = {}) requires std::is_same_v<T, float>;
  // One copy of the amplitudes kept aside, to rerun from a saved point.
  void SaveSnapshot();
  // Copies the saved amplitudes back; the qubit count must be the same.
  void LoadSnapshot();
  void DropSnapshot();
  bool HasSnapshot() const { return has_snapshot_; }
  // Copies of the amplitudes on a stack, for trajectories that part: the
  // top is copied back as often as needed. Their memory is kept for the
  // next push until DropSnapshot. Throws std::bad_alloc, with nothing
  // pushed, where a copy does not fit.
  void PushBranch();
  void LoadBranch();
  void PopBranch() { --branch_depth_; }

  // From this many qubits on the byte count of a state overflows a size_t;
  // no machine has the memory, so the check refuses them before any sizing.
  static constexpr std::size_t kMaxQubits = 60;
  // Blocks per parallel chunk of a whole-state copy.
  static constexpr std::size_t kBlocksPerChunk = 1 << 14;

  static constexpr std::size_t BlockCount(std::size_t n) {
    return n == 0 ? 0 : (n < kLaneBits ? 1 : std::size_t{1} << (n - kLaneBits));
  }

  std::size_t num_qubits_ = 0;
  std::size_t dim_ = 0;
  AmplitudeStorage data_;
  std::vector<bool> classical_bits_;
  std::vector<std::vector<bool>> samples_;

 private:
  AmplitudeStorage snapshot_;
  std::vector<std::unique_ptr<AmplitudeStorage>> branches_;
  std::size_t branch_depth_ = 0;
  std::size_t snapshot_qubits_ = 0;
  bool has_snapshot_ = false;
};

template <class T>
const std::string CpuStateVector<T>::log_header_ = "StateVector => ";

}  // namespace orbitra

#include "impl/state/CpuMeasurement.h"
#include "impl/state/CpuStateVectorChannels.h"
#include "impl/state/CpuStateVectorStorage.h"
