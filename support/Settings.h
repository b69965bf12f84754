#pragma once

#include <cstddef>
#include <string>

namespace orbitra::settings {

// The environment variables Vorn reads, each taking only the values the
// README lists. A bad value of a Vorn variable is an error (the caller
// decides when it surfaces); a bad OMP_NUM_THREADS, which other libraries
// of the process read too, falls back with one warning.

// VORN_FUSION: unset or empty, fusion on with products up to kMaxFusionWidth
// qubits; "0" off; "1" to "5" the widest product.
inline constexpr std::size_t kMaxFusionWidth = 5;
struct Fusion {
  bool on = true;
  std::size_t max_width = kMaxFusionWidth;
};
// Throws std::invalid_argument naming the variable, its value and the values
// it takes.
Fusion ParseFusion(const char* value);

// VORN_GPU_FUSION (vorn-gpu): unset or empty, neighbouring gates fused into
// products of up to kDefaultGpuFusionWidth qubits; "0" off; "1" to
// kMaxGpuFusionWidth the widest product. A device applies a product that
// narrow at the speed of its memory, as it does a single gate; 4 is the
// fusion level NVIDIA's own multi-GPU CUDA-Q target defaults to
// (CUDAQ_MGPU_FUSE).
inline constexpr std::size_t kDefaultGpuFusionWidth = 4;
inline constexpr std::size_t kMaxGpuFusionWidth = 6;
// Throws std::invalid_argument as ParseFusion does.
Fusion ParseGpuFusion(const char* value);

// VORN_ROTATIONS: unset, empty or "1", rotation passes where they cost less;
// "0" off. Throws std::invalid_argument for anything else.
bool ParseRotations(const char* value);

// VORN_SIMD: unset or empty, the AVX-512 kernels where the CPU has AVX-512
// (F, DQ and VL); "avx2" the AVX2 kernels only; "avx512" the AVX-512 ones,
// refused on a CPU without them. Throws std::invalid_argument otherwise.
enum class Simd { kAvx2, kAvx512 };
Simd ParseSimd(const char* value, bool cpu_has_avx512);

// OMP_NUM_THREADS: a positive whole number, or a list whose first entry is
// the outer level's count; at most `cores`. Anything else gives `cores` and
// a warning naming the value and the fallback.
struct Threads {
  std::size_t count = 1;
  std::string warning;  // empty when the value was valid or unset
};
Threads ParseThreads(const char* value, std::size_t cores);

// VORN_SPLIT_QUBITS (option mgpu of vorn): states of at least this many
// qubits are split over the MPI ranks; smaller ones are simulated whole on
// every rank, with no exchange. Unset or empty: kDefaultSplitQubits, the
// size below which CUDA-Q's multi-GPU target keeps a state on every rank
// too. A whole number from 1 to 60 otherwise.
inline constexpr std::size_t kDefaultSplitQubits = 25;
// Throws std::invalid_argument as ParseFusion does.
std::size_t ParseSplitQubits(const char* value);

// VORN_TRANSFER_BYTES (option mgpu of vorn): the send and receive buffers
// of an index-bit exchange together; a larger exchange goes in pieces.
// Unset or empty: kDefaultTransferBytes (CUDA-Q's multi-GPU target's default
// too); a whole number of at least 128 (two amplitude blocks) otherwise.
inline constexpr std::size_t kDefaultTransferBytes = std::size_t{1} << 26;
std::size_t ParseTransferBytes(const char* value);

// VORN_BRANCH_MIB: the memory, in MiB, for the states noisy trajectories
// keep where they part, so that each part starts from there instead of
// rerunning its path. Unset or empty: kDefaultBranchMib; a whole number from
// 0 (none kept: every part reruns its path) to kMaxBranchMib otherwise.
// What the machine lacks is not kept either, whatever the bound.
inline constexpr std::size_t kDefaultBranchMib = 2048;
inline constexpr std::size_t kMaxBranchMib = std::size_t{1} << 20;  // 1 TiB
std::size_t ParseBranchMib(const char* value);

// The variables of this process, read as above.
Fusion FusionFromEnvironment();
Fusion GpuFusionFromEnvironment();
bool RotationsFromEnvironment();
std::size_t SplitQubitsFromEnvironment();
std::size_t TransferBytesFromEnvironment();
std::size_t BranchMibFromEnvironment();
Simd SimdFromEnvironment();

// Logs `text` at warning level (once per call; callers warn once).
void Warn(const std::string& text);

}  // namespace orbitra::settings
