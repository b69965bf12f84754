#pragma once

#include <cuda_runtime_api.h>
#include <custatevec.h>
#include <library_types.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "impl/state/CuDeviceOwners.h"
#include "impl/state/CuPrecision.h"

namespace orbitra {

class Xoshiro256Rng;

// One Pauli product: paulis[j] acts on qubit (index bit) qubits[j].
struct GpuPauliWord {
  std::vector<custatevecPauli_t> paulis;
  std::vector<std::int32_t> qubits;
};

// cuStateVec's scratch memory, taken stream-ordered from the device pool
// whose address is the context.
inline int MyMemPoolAlloc(void* ctx, void** ptr, std::size_t size, cudaStream_t stream);
inline int MyMemPoolFree(void* ctx, void* ptr, std::size_t size, cudaStream_t stream);

// Amplitudes of all qubits in one device buffer of complex T (double or
// float); qubit q is index bit q. The state owns its cuStateVec handle, its non-blocking
// CUDA stream (on which all of its device work is ordered) and its scratch
// memory pool, all on the device that was current when it was first given
// qubits; every entry makes that device current for its device work. With
// no qubits it keeps the handle, stream, pool and (as gpu::KeepsBuffer allows)
// the amplitude buffer for the next run: a run with mid-circuit
// measurements is run once per shot, and an allocation per shot would cost
// every shot a device synchronisation. ReleaseMemory gives up everything.
template <class T>
class GpuStateVector {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>, "complex double or complex float amplitudes");

 public:
  static const std::string log_header_;

  GpuStateVector() = default;
  GpuStateVector(const GpuStateVector&) = delete;
  GpuStateVector& operator=(const GpuStateVector&) = delete;
  virtual ~GpuStateVector() { ReleaseDevice(); }

  // Widest matrix ApplyMatrix takes, in targets.
  static constexpr std::size_t kMaxMatrixTargets = 10;
  // Widest reduced density matrix, in qubits.
  static constexpr std::size_t kMaxChannelQubits = 3;

  // Creates handle, stream and scratch-memory handler unless it has them,
  // and the buffer for dim_.
  void AllocateState();
  void SetInitialState();
  // Empties the state and releases every device resource.
  void ReleaseMemory() {
    ReleaseDevice();
    Resize(0);
  }
  // Sets the qubit count to m. Growing keeps the amplitudes (new qubits in
  // |0>), an empty state starts at |0...0>, shrinking restarts at |0...0>,
  // m = 0 frees the amplitudes.
  void Resize(std::size_t m);

  void Measure(const std::vector<long>& idx, const std::vector<long>& ct, Xoshiro256Rng* rng);
  void Reset(const std::vector<long>& qubits, Xoshiro256Rng* rng);
  void Sample(const std::vector<std::size_t>& qubits, std::size_t nb_samples, Xoshiro256Rng* rng);
  // Shot counts by outcome, bit j of an outcome = qubits[j], in ascending
  // order of outcome; the shots themselves are not kept.
  std::vector<std::pair<std::uint64_t, std::size_t>> SampleCounts(const std::vector<std::size_t>& qubits,
                                                                  std::size_t nb_samples, Xoshiro256Rng* rng);
  // <Z...Z> over `qubits`, reduced on the device.
  double ParityExpectation(const std::vector<std::size_t>& qubits) const;
  // <P> for each word, from the amplitudes, kPauliBatch words per device call.
  std::vector<double> PauliExpectations(const std::vector<GpuPauliWord>& words) const;
  // exp(i theta P) for the word's product P, where every control is 1.
  void ApplyPauliRotation(double theta, const GpuPauliWord& word, const std::vector<std::size_t>& controls = {});

  // Words per expectation call: the call takes any number; the batch only
  // bounds the host arrays handed over at once.
  static constexpr std::size_t kPauliBatch = 1024;

  // The CPU engine's argument orders, so the backend drives both alike.
  void Reset(std::size_t q, Xoshiro256Rng* rng) { Reset(std::vector<long>{static_cast<long>(q)}, rng); }
  void Sample(const std::vector<std::size_t>& qubits, Xoshiro256Rng* rng, std::size_t nb_samples) {
    Sample(qubits, nb_samples, rng);
  }

  // The reduced density matrix of `qubits` (1 to kMaxChannelQubits of them): 2^k x 2^k
  // entries in row order, bit j of the row and column index = qubits[j]. Its
  // trace is the state's squared norm.
  std::vector<std::complex<T>> ReducedDensityMatrix(const std::vector<std::size_t>& qubits) const;
  // Applies any 2^k x 2^k matrix, unitary or not (Kraus operators), in row
  // order with bit j of its index = targets[j], for k = 1 to
  // kMaxMatrixTargets, where every control is 1. A complex-float state takes
  // complex-double matrices as well (noise channels keep theirs in double).
  void ApplyMatrix(const std::vector<std::size_t>& targets, const std::vector<std::complex<T>>& matrix,
                   const std::vector<std::size_t>& controls = {}) {
    ApplyMatrixOf(targets, matrix, controls);
  }
  void ApplyMatrix(const std::vector<std::size_t>& targets, const std::vector<std::complex<double>>& matrix,
                   const std::vector<std::size_t>& controls = {}) requires std::is_same_v<T, float> {
    ApplyMatrixOf(targets, matrix, controls);
  }

  // One copy of the amplitudes kept on the device, to re-run from a saved
  // point without recomputing it. Resize, ReleaseMemory and destruction drop it.
  void SaveSnapshot();
  // Throws std::logic_error without a snapshot or when the qubit count changed.
  void LoadSnapshot();
  void DropSnapshot() noexcept;
  bool HasSnapshot() const { return snapshot_qubits_ != 0; }
  // Device copies on a stack, for trajectories that part; their buffers are
  // kept for the next push until DropSnapshot. A refused allocation throws
  // std::bad_alloc with nothing pushed.
  void PushBranch();
  void LoadBranch();
  void PopBranch() { --branch_depth_; }

  // Whether cuStateVec draws its workspaces from the device pool itself.
  bool HasMemHandler() const { return mem_pool_ != nullptr; }

  // Makes the state's device current until the guard goes (none before the
  // state has one).
  gpu::DeviceScope OnDevice() const { return gpu::DeviceScope(device_); }
  // Waits for the state's stream; a fault of its queued work is raised here,
  // with the CUDA error's name.
  void Synchronize() const;
  // Raises a fault the state's queued work has already reported, without
  // waiting for the rest.
  void CheckAsyncErrors() const;
  // Bytes of the amplitude buffer, kept across runs while it fits.
  std::size_t BufferBytes() const { return buffer_bytes_; }

  // Host copies of the whole state, made only when asked.
  void ExportAmplitudes(std::complex<T>* out) const;
  void ImportAmplitudes(std::size_t n, const std::complex<T>* in);

  cudaDataType_t data_type_ = gpu::Precision<T>::kData;
  std::size_t num_qubits_ = 0;
  std::size_t dim_ = 0;
  std::vector<bool> classical_bits_;
  std::vector<std::vector<bool>> samples_;
  custatevecHandle_t handle_ = nullptr;
  custatevecDeviceMemHandler_t mem_handler_{};
  cudaMemPool_t mem_pool_ = nullptr;
  cudaStream_t stream_ = nullptr;
  void* d_state_ = nullptr;
  int device_ = -1;  // the device of handle, stream, pool and buffers; -1 before any

 private:
  static std::size_t BytesFor(std::size_t m);
  // A device buffer for the amplitudes of m qubits, or OutOfMemory:
  // `subject` ("Resize: 3 qubits need"), the bytes asked and those free.
  static void* AllocateAmplitudes(std::size_t m, const std::string& subject);
  // A new buffer for m qubits in place of the current one; the current one
  // stays untouched if the allocation fails. Returns the old buffer.
  void* AllocateBuffer(std::size_t m);
  double SquaredNorm(std::int32_t bit) const;
  // Draws the shots of `qubits` into `outcomes`, in the order asked.
  void DrawShots(const std::vector<std::size_t>& qubits, std::size_t nb_samples, Xoshiro256Rng* rng,
                 std::vector<custatevecIndex_t>& outcomes, custatevecSamplerOutput_t order);
  // Widest outcome counted in a table rather than a hash map (8 MiB).
  static constexpr std::size_t kTableCountBits = 20;
  // The sampler's workspace where cuStateVec has no pool to draw it from,
  // kept from call to call while it is large enough.
  void* SamplerWorkspace(std::size_t bytes);
  void ReleaseSamplerWorkspace() noexcept;
  void ReleaseDevice() noexcept;
  void FreeBuffer(void* p) noexcept;
  // Room for m qubits: the buffer kept, or a new one (the old amplitudes
  // copied into it when `keep` is set).
  void EnsureBuffer(std::size_t m, bool keep);
  void CreatePool();

  std::size_t buffer_bytes_ = 0;  // capacity of d_state_
  // A fault found where nothing may throw (freeing), raised at the next check.
  mutable cudaError_t deferred_error_ = cudaSuccess;
  template <class U>
  void ApplyMatrixOf(const std::vector<std::size_t>& targets, const std::vector<std::complex<U>>& matrix,
                     const std::vector<std::size_t>& controls);

  void* d_snapshot_ = nullptr;
  std::size_t snapshot_bytes_ = 0;   // capacity of d_snapshot_
  std::size_t snapshot_qubits_ = 0;  // qubits of the saved copy, 0 for none
  struct Branch {
    void* data;
    std::size_t bytes;
  };
  std::vector<Branch> branches_;
  std::size_t branch_depth_ = 0;
  void* d_sampler_workspace_ = nullptr;
  std::size_t sampler_workspace_bytes_ = 0;
};

template <class T>
const std::string GpuStateVector<T>::log_header_ = "GPU StateVector => ";

}  // namespace orbitra

#include "impl/state/CuStateVectorChannels.h"
#include "impl/state/CuStateVectorMeasurement.h"
#include "impl/state/CuStateVectorPauli.h"
#include "impl/state/CuStateVectorSnapshot.h"
#include "impl/state/CuStateVectorStorage.h"
