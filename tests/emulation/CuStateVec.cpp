// Emulated cuStateVec: the state-vector calls the GPU plug-in makes, done on
// the host with plain loops over the emulated device memory, following the
// behaviour the library's header documents. Complex-float state vectors
// (CUDA_C_32F) are worked on in double and rounded back when a call ends.

#include <custatevec.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "EmuCore.h"

using cplx = std::complex<double>;

// The object every custatevecHandle_t points to. A handle is valid only while it sits in
// Handles(). It starts with a null stream, no memory handler, no workspace and the default math
// mode.
struct custatevecContext {
  cudaStream_t stream = nullptr;
  // Gates every read of `handler`: passing nullptr to SetDeviceMemHandler clears this flag but
  // leaves the old copy in `handler`, so that copy means nothing while this is false.
  bool has_handler = false;
  custatevecDeviceMemHandler_t handler{};
  void* workspace = nullptr;
  size_t workspace_size = 0;
  custatevecMathMode_t math_mode = CUSTATEVEC_MATH_MODE_DEFAULT;
};

// Holds the state-vector pointer, not a copy of the amplitudes. Only Preprocess reads the state,
// into `cumulative`. Sample draws from that snapshot, so changes made to the state afterwards are
// not seen until Preprocess runs again.
struct custatevecSamplerDescriptor {
  custatevecHandle_t handle;
  const void* sv;
  cudaDataType_t sv_type;
  uint32_t n_index_bits;
  // Upper bound on nShots in each Sample call.
  uint32_t max_shots;
  // Computed once at creation from the index-bit count. It is also the size later given to
  // device_free for `pooled`.
  size_t workspace_size;
  // False until Preprocess succeeds. Until then GetSquaredNorm and Sample return
  // SAMPLER_NOT_PREPROCESSED.
  bool preprocessed = false;
  // Sum of |amplitude|^2 over the whole state, equal to the last entry of `cumulative`. It is not
  // forced to 1.
  double norm = 0;
  std::vector<double> cumulative;  // prefix sums of |amplitude|^2 by index
  // Workspace drawn from the handle's memory handler, released with the sampler.
  void* pooled = nullptr;
  // Copied from the handle when `pooled` is allocated, so Destroy frees it through the same
  // handler and stream even if the handle's settings change later.
  custatevecDeviceMemHandler_t handler{};
  cudaStream_t stream = nullptr;
};

namespace {

// 2^20 bytes, the fixed size GetDefaultWorkspaceSize reports whatever the handle.
constexpr size_t kDefaultContextWorkspace = size_t{1} << 20;
// Device scratch a reduction takes from the memory handler when one is set.
constexpr size_t kReductionScratch = 256;

// Registry of live handles. The set is heap-allocated and never destroyed, so lookups still work
// during program exit. CheckHandle tests membership, so a destroyed or foreign pointer is rejected
// without being dereferenced.
std::set<custatevecHandle_t>& Handles() {
  static auto* s = new std::set<custatevecHandle_t>;
  return *s;
}
// Registry of live samplers. Preprocess, GetSquaredNorm, Sample and Destroy test membership, so a
// destroyed descriptor gets INVALID_VALUE instead of a dereference.
std::set<custatevecSamplerDescriptor_t>& Samplers() {
  static auto* s = new std::set<custatevecSamplerDescriptor_t>;
  return *s;
}

// Takes the emulator lock for the whole call scope. The lock is declared before the injection
// check, so an injected status is also returned under the lock. A non-zero value from
// vornemu_core_enter is returned as the call's status before any argument checks.
#define SV_ENTER(name)   \
  vornemu::Lock sv_lock; \
  if (int injected = vornemu_core_enter(name, 1); injected != 0) return static_cast<custatevecStatus_t>(injected)

// Evaluates `expr` once and returns any non-success status from the enclosing function. The
// do/while(0) makes it a single statement, so it is safe after an unbraced `if`, as in the
// reductions and the Pauli loop.
#define SV_TRY(expr)                                                                   \
  do {                                                                                 \
    if (custatevecStatus_t st_ = (expr); st_ != CUSTATEVEC_STATUS_SUCCESS) return st_; \
  } while (0)

// Null, never-created and destroyed handles all report NOT_INITIALIZED.
custatevecStatus_t CheckHandle(custatevecHandle_t h) {
  return h != nullptr && Handles().count(h) != 0 ? CUSTATEVEC_STATUS_SUCCESS : CUSTATEVEC_STATUS_NOT_INITIALIZED;
}

// Work goes to the handle's stream, which must still exist.
custatevecStatus_t CheckWork(custatevecHandle_t h) {
  // The handle is checked first, so a bad handle reports NOT_INITIALIZED rather than a stream
  // error.
  SV_TRY(CheckHandle(h));
  // A stream that was valid when set but is gone now gives EXECUTION_FAILED here. SetStream
  // reports an invalid stream as INVALID_VALUE instead.
  return vornemu_core_stream_valid(h->stream) ? CUSTATEVEC_STATUS_SUCCESS : CUSTATEVEC_STATUS_EXECUTION_FAILED;
}

custatevecStatus_t CheckSvType(cudaDataType_t t) {
  if (t == CUDA_C_64F || t == CUDA_C_32F) return CUSTATEVEC_STATUS_SUCCESS;
  return CUSTATEVEC_STATUS_INVALID_VALUE;
}

custatevecStatus_t CheckIndexBits(uint32_t n) {
  // Accepts 1..62. The bound keeps 1 << n and the bit shifts in CheckBits inside uint64_t; for
  // example n = 62 gives 2^62 amplitudes.
  return n >= 1 && n <= 62 ? CUSTATEVEC_STATUS_SUCCESS : CUSTATEVEC_STATUS_INVALID_VALUE;
}

// The checks every call on a state vector starts with, in the library's order.
custatevecStatus_t CheckStateCall(custatevecHandle_t h, cudaDataType_t t, uint32_t n) {
  // Order sets which error wins: a bad handle is reported before a bad type, and a bad type before
  // a bad bit count.
  SV_TRY(CheckWork(h));
  SV_TRY(CheckSvType(t));
  return CheckIndexBits(n);
}

custatevecStatus_t CheckMeasureArgs(double randnum, custatevecCollapseOp_t collapse) {
  // Written as a negated range test so NaN fails too, since every comparison with NaN is false.
  // 1.0 itself is rejected.
  if (!(randnum >= 0.0 && randnum < 1.0)) return CUSTATEVEC_STATUS_INVALID_VALUE;
  if (collapse != CUSTATEVEC_COLLAPSE_NONE && collapse != CUSTATEVEC_COLLAPSE_NORMALIZE_AND_ZERO)
    return CUSTATEVEC_STATUS_INVALID_VALUE;
  return CUSTATEVEC_STATUS_SUCCESS;
}

// Bit positions must be in range and distinct from each other and from
// those already in *used.
custatevecStatus_t CheckBits(const int32_t* bits, uint32_t count, uint32_t n, uint64_t* used) {
  // A count of zero allows a null array.
  if (count > 0 && bits == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  for (uint32_t k = 0; k < count; ++k) {
    // Range is checked before the shift, so the shift below is always by less than n, which is at
    // most 62.
    if (bits[k] < 0 || static_cast<uint32_t>(bits[k]) >= n) return CUSTATEVEC_STATUS_INVALID_VALUE;
    const uint64_t b = uint64_t{1} << bits[k];
    // Catches repeats within the list and against earlier lists sharing `used`. For example bits
    // {2, 2}: the second sees 0b100 already set and fails. Callers pass targets then controls with
    // one mask, so a control equal to a target fails too.
    if ((*used & b) != 0) return CUSTATEVEC_STATUS_INVALID_VALUE;
    *used |= b;
  }
  return CUSTATEVEC_STATUS_SUCCESS;
}

// The state vector opened for host access while the call works on it.
// Complex-float amplitudes are widened into a copy and rounded back when
// the access ends, so every call is written once, in double.
class StateAccess {
 public:
  StateAccess() = default;
  StateAccess(const StateAccess&) = delete;
  StateAccess& operator=(const StateAccess&) = delete;
  // Writes the widened copy back to the complex-float vector. `wide_` is empty for complex-double
  // vectors and for an access that never opened, so the loop does nothing there. Float to double
  // to float is exact, so read-only calls leave the bytes unchanged. Members are destroyed after
  // this body, so `access_` is still open while writing.
  ~StateAccess() {
    for (uint64_t i = 0; i < wide_.size(); ++i) narrow_[i] = std::complex<float>(wide_[i]);
  }

  // `dim_` = 2^n. The span checked is dim_ times 8 bytes for complex float or 16 for complex
  // double; n = 3 in complex float checks 64 bytes.
  custatevecStatus_t Open(const void* sv, uint32_t n, cudaDataType_t type) {
    if (sv == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
    dim_ = uint64_t{1} << n;
    const size_t width = type == CUDA_C_32F ? sizeof(std::complex<float>) : sizeof(cplx);
    // A pointer that is not device memory of the right size is an illegal
    // access on a real device.
    if (!access_.Open(sv, dim_ * width)) return CUSTATEVEC_STATUS_EXECUTION_FAILED;
    if (type == CUDA_C_32F) {
      const auto* narrow = static_cast<const std::complex<float>*>(sv);
      // Widens into a private copy, and every call then works on `data_`.
      wide_.assign(narrow, narrow + dim_);
      narrow_ = const_cast<std::complex<float>*>(narrow);
      data_ = wide_.data();
    } else {
      // Complex double is worked on in place; the const_cast lets read-only calls share the same
      // path.
      data_ = static_cast<cplx*>(const_cast<void*>(sv));
    }
    return CUSTATEVEC_STATUS_SUCCESS;
  }
  cplx* data() const { return data_; }
  uint64_t dim() const { return dim_; }

 private:
  vornemu::DeviceAccess access_;
  cplx* data_ = nullptr;
  uint64_t dim_ = 0;
  std::vector<cplx> wide_;
  std::complex<float>* narrow_ = nullptr;
};

// Device memory drawn from the handle's memory handler for the length of a call.
class PooledScratch {
 public:
  // Frees only what Take allocated, with the same size and stream.
  ~PooledScratch() {
    if (p_ != nullptr) handler_.device_free(handler_.ctx, p_, size_, stream_);
  }
  // Copies the handler and stream at take time, so the free matches the allocation.
  custatevecStatus_t Take(custatevecHandle_t h, size_t bytes) {
    handler_ = h->handler;
    stream_ = h->stream;
    size_ = bytes;
    // On failure `p_` is reset to null so the destructor does not free it.
    if (handler_.device_alloc(handler_.ctx, &p_, bytes, stream_) != 0 || p_ == nullptr) {
      p_ = nullptr;
      return CUSTATEVEC_STATUS_DEVICE_ALLOCATOR_ERROR;
    }
    vornemu::DeviceAccess a;
    // Memory already allocated stays in `p_`, so it is still freed if this check fails.
    if (!a.Open(p_, bytes)) return CUSTATEVEC_STATUS_EXECUTION_FAILED;
    // The scratch is zero-filled before use.
    std::memset(p_, 0, bytes);
    return CUSTATEVEC_STATUS_SUCCESS;
  }

 private:
  custatevecDeviceMemHandler_t handler_{};
  cudaStream_t stream_ = nullptr;
  void* p_ = nullptr;
  size_t size_ = 0;
};

// Scratch the emulated reductions take, as the library does, from the
// memory handler when one is set (else from the context workspace).
custatevecStatus_t ReductionScratch(custatevecHandle_t h, PooledScratch* scratch) {
  // Without a memory handler nothing is taken and the call goes on; with one, 256 bytes are drawn
  // and held until the scratch object dies.
  return h->has_handler ? scratch->Take(h, kReductionScratch) : CUSTATEVEC_STATUS_SUCCESS;
}

// Reductions take their scratch before they touch the state.
custatevecStatus_t OpenForReduction(custatevecHandle_t h, const void* sv, uint32_t n, cudaDataType_t type,
                                    PooledScratch* scratch, StateAccess* s) {
  // Scratch comes first, so an allocator failure returns before the state is opened and nothing is
  // written back.
  SV_TRY(ReductionScratch(h, scratch));
  return s->Open(sv, n, type);
}

// Extra workspace of `required` bytes: the caller's if big enough, else the
// memory handler's, else the call cannot run.
custatevecStatus_t ExtraWorkspace(custatevecHandle_t h, void* given, size_t given_size, size_t required,
                                  PooledScratch* scratch) {
  // Calls needing no workspace accept any buffer, including null.
  if (required == 0) return CUSTATEVEC_STATUS_SUCCESS;
  // A caller buffer of at least `required` bytes must be device memory over that span, or the call
  // gets INVALID_VALUE. Only the first `required` bytes are overwritten with a fixed byte value.
  if (given != nullptr && given_size >= required) {
    vornemu::DeviceAccess a;
    if (!a.Open(given, required)) return CUSTATEVEC_STATUS_INVALID_VALUE;
    std::memset(given, 0xA5, required);
    return CUSTATEVEC_STATUS_SUCCESS;
  }
  // Too small or missing: the handler supplies `required` bytes for the length of the call. For
  // example given 100 bytes, required 256, with no handler, the result is INSUFFICIENT_WORKSPACE.
  if (h->has_handler) return scratch->Take(h, required);
  return CUSTATEVEC_STATUS_INSUFFICIENT_WORKSPACE;
}

// Writes doubles to a host or a device destination.
custatevecStatus_t WriteOut(double* dst, const double* src, size_t count) {
  // The copy runs while the device range is held open when `dst` is device memory, and as a plain
  // host copy otherwise. Both paths report success.
  if (vornemu::DeviceAccess a; a.Open(dst, count * sizeof(double))) {
    std::memcpy(dst, src, count * sizeof(double));
    return CUSTATEVEC_STATUS_SUCCESS;
  }
  std::memcpy(dst, src, count * sizeof(double));
  return CUSTATEVEC_STATUS_SUCCESS;
}

// Bit k of the result is bit bits[k] of `index`. Example: index 0b1010 with bits {1, 3} gives 0b11
// = 3; with bits {3, 0} it gives 0b01.
uint64_t Gather(uint64_t index, const int32_t* bits, uint32_t count) {
  uint64_t out = 0;
  for (uint32_t k = 0; k < count; ++k) out |= ((index >> bits[k]) & 1u) << k;
  return out;
}

// Inverse of Gather: bit k of `value` goes to position bits[k]. Example: value 0b01 with bits {1,
// 3} gives 0b0010.
uint64_t Scatter(uint64_t value, const int32_t* bits, uint32_t count) {
  uint64_t out = 0;
  for (uint32_t k = 0; k < count; ++k) out |= ((value >> k) & 1u) << bits[k];
  return out;
}

// Squared norms of the 2^count outcomes of `bits`, outcome bit k = bit bits[k].
std::vector<double> OutcomeWeights(const cplx* sv, uint64_t dim, const int32_t* bits, uint32_t count) {
  // One entry per outcome, 2^count in all. Each index adds to exactly one entry, so the entries
  // sum to the state's squared norm.
  std::vector<double> w(uint64_t{1} << count, 0.0);
  for (uint64_t i = 0; i < dim; ++i) w[Gather(i, bits, count)] += std::norm(sv[i]);
  return w;
}

// The outcome a uniform number picks over cumulative weights: the first
// whose running sum exceeds u times the total; rounding at the top end falls
// to the last outcome of non-zero weight.
uint64_t Pick(const std::vector<double>& w, double u) {
  // The threshold scales by the total, so an unnormalised state picks in proportion to its
  // weights. Example: w = {0.25, 0, 0.75}, u = 0.5 gives a threshold of 0.5; m = 0 reaches 0.25, m
  // = 1 is skipped as zero weight, and m = 2 reaches 1.0 > 0.5, so 2 is picked.
  double total = 0;
  for (double x : w) total += x;
  const double threshold = u * total;
  double running = 0;
  uint64_t last_nonzero = 0;
  for (uint64_t m = 0; m < w.size(); ++m) {
    if (w[m] > 0) last_nonzero = m;
    running += w[m];
    // Zero-weight outcomes are never returned from here. The strict > makes u = 0 pick the first
    // outcome of positive weight.
    if (w[m] > 0 && running > threshold) return m;
  }
  // Reached when rounding leaves the running sum at or below the threshold, or when every weight
  // is zero; in that case the result is 0.
  return last_nonzero;
}

// Keeps the amplitudes whose `bits` read `value`, scaled by factor; zeroes the rest.
void Collapse(cplx* sv, uint64_t dim, const int32_t* bits, uint32_t count, uint64_t value, double factor) {
  // With factor 1/sqrt(w[value]) the kept part ends with unit norm.
  for (uint64_t i = 0; i < dim; ++i) sv[i] = Gather(i, bits, count) == value ? sv[i] * factor : cplx(0, 0);
}

// Squared norms of the amplitudes of even and of odd parity over `mask`.
std::vector<double> ParityWeights(const cplx* sv, uint64_t dim, uint64_t mask) {
  std::vector<double> w(2, 0.0);
  // Parity is the low bit of the popcount. Example: index 0b101 under mask 0b111 has two ones, so
  // it counts toward even (entry 0).
  for (uint64_t i = 0; i < dim; ++i) w[__builtin_popcountll(i & mask) & 1] += std::norm(sv[i]);
  return w;
}

// Keeps the amplitudes of the given parity over `mask`, scaled by factor; zeroes the rest.
void CollapseParity(cplx* sv, uint64_t dim, uint64_t mask, uint64_t parity, double factor) {
  // `parity` must be 0 or 1 to match anything; callers pass only Pick results or checked values.
  for (uint64_t i = 0; i < dim; ++i)
    sv[i] = static_cast<uint64_t>(__builtin_popcountll(i & mask) & 1) == parity ? sv[i] * factor : cplx(0, 0);
}

// P|j> = phase(j) |j ^ flip> for a Pauli product.
struct PauliProduct {
  // Bits that X and Y factors flip.
  uint64_t flip = 0;
  uint64_t z_mask = 0;  // bits whose value gives a sign (Z and Y)
  // Count of Y factors; the product's constant phase is i raised to this count.
  int y_count = 0;

  // Evaluated at the source index j, before the flip. It gives i^y_count times (-1)^(ones of j in
  // z_mask). Example: Y on bit 0 with j = 1 gives i * -1 = -i, matching Y|1> = -i|0>.
  cplx Phase(uint64_t j) const {
    // Y|b> = i (-1)^b |1-b>, Z|b> = (-1)^b |b>.
    static const cplx kIPow[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    const int sign = __builtin_popcountll(j & z_mask) & 1;
    return kIPow[y_count & 3] * (sign != 0 ? -1.0 : 1.0);
  }
};

// Validates the operator and bit lists with its own `used` mask, then builds the product. An
// unknown Pauli value gives INVALID_VALUE, and *out is written only on success. An empty list
// yields the identity.
custatevecStatus_t MakePauli(const custatevecPauli_t* paulis, const int32_t* bits, uint32_t count, uint32_t n,
                             PauliProduct* out) {
  if (count > 0 && paulis == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  uint64_t used = 0;
  SV_TRY(CheckBits(bits, count, n, &used));
  PauliProduct p;
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t b = uint64_t{1} << bits[k];
    switch (paulis[k]) {
      case CUSTATEVEC_PAULI_I:
        break;
      case CUSTATEVEC_PAULI_X:
        p.flip |= b;
        break;
      case CUSTATEVEC_PAULI_Y:
        p.flip |= b;
        p.z_mask |= b;
        ++p.y_count;
        break;
      case CUSTATEVEC_PAULI_Z:
        p.z_mask |= b;
        break;
      default:
        return CUSTATEVEC_STATUS_INVALID_VALUE;
    }
  }
  *out = p;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t CheckMatrixSettings(cudaDataType_t sv_type, cudaDataType_t matrix_type,
                                       custatevecMatrixLayout_t layout, custatevecComputeType_t compute) {
  SV_TRY(CheckSvType(sv_type));
  // A complex-double state takes complex-double matrices computed in FP64; a
  // complex-float state takes either, computed in FP32.
  const bool single = sv_type == CUDA_C_32F;
  // Example: a complex-double state with a complex-float matrix is rejected; a complex-float state
  // accepts either matrix type.
  if (matrix_type != CUDA_C_64F && !(single && matrix_type == CUDA_C_32F)) return CUSTATEVEC_STATUS_INVALID_VALUE;
  if (layout != CUSTATEVEC_MATRIX_LAYOUT_ROW && layout != CUSTATEVEC_MATRIX_LAYOUT_COL)
    return CUSTATEVEC_STATUS_INVALID_VALUE;
  // COMPUTE_DEFAULT is always accepted. Otherwise the compute type must be 32F for a complex-float
  // state and 64F for a complex-double one.
  if (compute != CUSTATEVEC_COMPUTE_DEFAULT && compute != (single ? CUSTATEVEC_COMPUTE_32F : CUSTATEVEC_COMPUTE_64F))
    return CUSTATEVEC_STATUS_INVALID_VALUE;
  return CUSTATEVEC_STATUS_SUCCESS;
}

// The d x d matrix as out[r * d + c] = element (r, c) of what is applied.
void ReadMatrix(const void* matrix, cudaDataType_t type, uint64_t d, custatevecMatrixLayout_t layout, int32_t adjoint,
                std::vector<cplx>* out) {
  std::vector<cplx> raw(d * d);
  const size_t width = type == CUDA_C_32F ? sizeof(std::complex<float>) : sizeof(cplx);
  vornemu::DeviceAccess a;
  a.Open(matrix, d * d * width);  // a device matrix is read in place, a host one directly
  if (type == CUDA_C_32F) {
    std::vector<std::complex<float>> narrow(d * d);
    // Complex-float matrices are widened so the product is formed in double.
    std::memcpy(narrow.data(), matrix, d * d * width);
    raw.assign(narrow.begin(), narrow.end());
  } else {
    std::memcpy(raw.data(), matrix, d * d * width);
  }
  out->assign(d * d, cplx(0, 0));
  for (uint64_t r = 0; r < d; ++r) {
    for (uint64_t c = 0; c < d; ++c) {
      // Column-major input is read transposed, so `e` is always element (r, c).
      const cplx e = layout == CUSTATEVEC_MATRIX_LAYOUT_ROW ? raw[r * d + c] : raw[c * d + r];
      // Storing conj(e) at the transposed slot yields the conjugate transpose. Example, d = 2:
      // element (0, 1) = i becomes out[1 * 2 + 0] = -i.
      if (adjoint != 0)
        (*out)[c * d + r] = std::conj(e);
      else
        (*out)[r * d + c] = e;
    }
  }
}

struct ErrorText {
  custatevecStatus_t code;
  const char* name;
  const char* text;
};

// Name and message for each status code, searched linearly by Lookup.
constexpr ErrorText kErrors[] = {
    {CUSTATEVEC_STATUS_SUCCESS, "CUSTATEVEC_STATUS_SUCCESS", "The API call has finished successfully"},
    {CUSTATEVEC_STATUS_NOT_INITIALIZED, "CUSTATEVEC_STATUS_NOT_INITIALIZED", "The library handle was not initialized"},
    {CUSTATEVEC_STATUS_ALLOC_FAILED, "CUSTATEVEC_STATUS_ALLOC_FAILED", "Memory allocation in the library was failed"},
    {CUSTATEVEC_STATUS_INVALID_VALUE, "CUSTATEVEC_STATUS_INVALID_VALUE", "Wrong parameter was passed"},
    {CUSTATEVEC_STATUS_ARCH_MISMATCH, "CUSTATEVEC_STATUS_ARCH_MISMATCH",
     "The device capabilities are not enough for the set of input parameters provided"},
    {CUSTATEVEC_STATUS_EXECUTION_FAILED, "CUSTATEVEC_STATUS_EXECUTION_FAILED",
     "Error during the execution of the device tasks"},
    {CUSTATEVEC_STATUS_INTERNAL_ERROR, "CUSTATEVEC_STATUS_INTERNAL_ERROR", "Unknown error occurred in the library"},
    {CUSTATEVEC_STATUS_NOT_SUPPORTED, "CUSTATEVEC_STATUS_NOT_SUPPORTED",
     "API is not supported by the backend, or no CUDA-capable GPU devices found"},
    {CUSTATEVEC_STATUS_INSUFFICIENT_WORKSPACE, "CUSTATEVEC_STATUS_INSUFFICIENT_WORKSPACE",
     "Workspace on device is too small to execute"},
    {CUSTATEVEC_STATUS_SAMPLER_NOT_PREPROCESSED, "CUSTATEVEC_STATUS_SAMPLER_NOT_PREPROCESSED",
     "Sampler was called prior to preprocessing"},
    {CUSTATEVEC_STATUS_NO_DEVICE_ALLOCATOR, "CUSTATEVEC_STATUS_NO_DEVICE_ALLOCATOR",
     "The device memory pool was not set"},
    {CUSTATEVEC_STATUS_DEVICE_ALLOCATOR_ERROR, "CUSTATEVEC_STATUS_DEVICE_ALLOCATOR_ERROR",
     "Operation with the device memory pool failed"},
    {CUSTATEVEC_STATUS_COMMUNICATOR_ERROR, "CUSTATEVEC_STATUS_COMMUNICATOR_ERROR",
     "Inter-process communication or distributed operation failed"},
    {CUSTATEVEC_STATUS_LOADING_LIBRARY_FAILED, "CUSTATEVEC_STATUS_LOADING_LIBRARY_FAILED",
     "Dynamic loading of the shared library failed"},
    {CUSTATEVEC_STATUS_INVALID_CONFIGURATION, "CUSTATEVEC_STATUS_INVALID_CONFIGURATION", "Invalid configuration"},
    {CUSTATEVEC_STATUS_ALREADY_INITIALIZED, "CUSTATEVEC_STATUS_ALREADY_INITIALIZED", "Already initialized"},
    {CUSTATEVEC_STATUS_INVALID_WIRE, "CUSTATEVEC_STATUS_INVALID_WIRE", "Invalid wire is specified"},
    {CUSTATEVEC_STATUS_SYSTEM_ERROR, "CUSTATEVEC_STATUS_SYSTEM_ERROR", "System operation failed"},
    {CUSTATEVEC_STATUS_CUDA_ERROR, "CUSTATEVEC_STATUS_CUDA_ERROR", "CUDA runtime or driver API operation failed"},
    {CUSTATEVEC_STATUS_NUMERICAL_ERROR, "CUSTATEVEC_STATUS_NUMERICAL_ERROR",
     "Numerical error due to constraint violations or instability"},
    {CUSTATEVEC_STATUS_RESOURCES_NOT_ACCESSIBLE, "CUSTATEVEC_STATUS_RESOURCES_NOT_ACCESSIBLE",
     "Resources are not accessible"},
};

// Returns null for a code not in the table. Both string getters then return a fixed fallback text.
const ErrorText* Lookup(custatevecStatus_t s) {
  for (const ErrorText& t : kErrors)
    if (t.code == s) return &t;
  return nullptr;
}

}  // namespace

extern "C" {

// ---- management ------------------------------------------------------------

custatevecStatus_t custatevecCreate(custatevecHandle_t* handle) {
  // The injection check runs before argument checks. With no emulated device the call fails before
  // anything is allocated.
  SV_ENTER("custatevecCreate");
  if (handle == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  if (vornemu_core_device_count() == 0) return CUSTATEVEC_STATUS_NOT_SUPPORTED;
  auto* h = new custatevecContext;
  Handles().insert(h);
  // Object kind 0 is used for handles and kind 1 for samplers throughout.
  vornemu_core_object(0, +1);
  *handle = h;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecDestroy(custatevecHandle_t handle) {
  SV_ENTER("custatevecDestroy");
  SV_TRY(CheckHandle(handle));
  // Taken out of the registry before deletion, so later calls with this pointer get
  // NOT_INITIALIZED.
  Handles().erase(handle);
  delete handle;
  vornemu_core_object(0, -1);
  return CUSTATEVEC_STATUS_SUCCESS;
}

// Takes no lock and no injection, since it only reads a constant table.
const char* custatevecGetErrorString(custatevecStatus_t status) {
  const ErrorText* t = Lookup(status);
  return t != nullptr ? t->text : "unrecognized error code";
}

const char* custatevecGetErrorName(custatevecStatus_t status) {
  const ErrorText* t = Lookup(status);
  return t != nullptr ? t->name : "unrecognized error code";
}

custatevecStatus_t custatevecGetProperty(libraryPropertyType type, int32_t* value) {
  SV_ENTER("custatevecGetProperty");
  if (value == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  // Types outside the three version fields fall through to INVALID_VALUE.
  switch (type) {
    case MAJOR_VERSION:
      *value = CUSTATEVEC_VER_MAJOR;
      return CUSTATEVEC_STATUS_SUCCESS;
    case MINOR_VERSION:
      *value = CUSTATEVEC_VER_MINOR;
      return CUSTATEVEC_STATUS_SUCCESS;
    case PATCH_LEVEL:
      *value = CUSTATEVEC_VER_PATCH;
      return CUSTATEVEC_STATUS_SUCCESS;
  }
  return CUSTATEVEC_STATUS_INVALID_VALUE;
}

size_t custatevecGetVersion() {
  return CUSTATEVEC_VERSION;
}

custatevecStatus_t custatevecSetStream(custatevecHandle_t handle, cudaStream_t stream) {
  SV_ENTER("custatevecSetStream");
  SV_TRY(CheckHandle(handle));
  // Only a stream valid now is stored. If it goes away later, work calls report EXECUTION_FAILED
  // through CheckWork.
  if (!vornemu_core_stream_valid(stream)) return CUSTATEVEC_STATUS_INVALID_VALUE;
  handle->stream = stream;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecGetStream(custatevecHandle_t handle, cudaStream_t* stream) {
  SV_ENTER("custatevecGetStream");
  SV_TRY(CheckHandle(handle));
  if (stream == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  *stream = handle->stream;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecSetDeviceMemHandler(custatevecHandle_t handle,
                                                 const custatevecDeviceMemHandler_t* handler) {
  SV_ENTER("custatevecSetDeviceMemHandler");
  SV_TRY(CheckHandle(handle));
  // A null handler unsets the allocator; calls then fall back to caller workspace only.
  if (handler == nullptr) {
    handle->has_handler = false;
    return CUSTATEVEC_STATUS_SUCCESS;
  }
  // Both callbacks are required. The struct is copied, so the caller's copy need not outlive the
  // call.
  if (handler->device_alloc == nullptr || handler->device_free == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  handle->handler = *handler;
  handle->has_handler = true;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecGetDeviceMemHandler(custatevecHandle_t handle, custatevecDeviceMemHandler_t* handler) {
  SV_ENTER("custatevecGetDeviceMemHandler");
  SV_TRY(CheckHandle(handle));
  if (handler == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  // Reports a missing allocator as its own status rather than INVALID_VALUE.
  if (!handle->has_handler) return CUSTATEVEC_STATUS_NO_DEVICE_ALLOCATOR;
  *handler = handle->handler;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecGetDefaultWorkspaceSize(custatevecHandle_t handle, size_t* workspaceSizeInBytes) {
  SV_ENTER("custatevecGetDefaultWorkspaceSize");
  SV_TRY(CheckHandle(handle));
  if (workspaceSizeInBytes == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  *workspaceSizeInBytes = kDefaultContextWorkspace;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecSetWorkspace(custatevecHandle_t handle, void* workspace, size_t workspaceSizeInBytes) {
  SV_ENTER("custatevecSetWorkspace");
  SV_TRY(CheckHandle(handle));
  // A null workspace is allowed only when a memory handler is set.
  if (workspace == nullptr && !handle->has_handler) return CUSTATEVEC_STATUS_INVALID_VALUE;
  handle->workspace = workspace;
  handle->workspace_size = workspaceSizeInBytes;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecSetMathMode(custatevecHandle_t handle, custatevecMathMode_t mode) {
  SV_ENTER("custatevecSetMathMode");
  SV_TRY(CheckHandle(handle));
  // The mode is stored as given, without a range check.
  handle->math_mode = mode;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecGetMathMode(custatevecHandle_t handle, custatevecMathMode_t* mode) {
  SV_ENTER("custatevecGetMathMode");
  SV_TRY(CheckHandle(handle));
  if (mode == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  *mode = handle->math_mode;
  return CUSTATEVEC_STATUS_SUCCESS;
}

// ---- initialisation --------------------------------------------------------

custatevecStatus_t custatevecInitializeStateVector(custatevecHandle_t handle, void* sv, cudaDataType_t svDataType,
                                                   const uint32_t nIndexBits, custatevecStateVectorType_t svType) {
  SV_ENTER("custatevecInitializeStateVector");
  SV_TRY(CheckStateCall(handle, svDataType, nIndexBits));
  // Range test over the enum's declared order, ZERO through W.
  if (svType < CUSTATEVEC_STATE_VECTOR_TYPE_ZERO || svType > CUSTATEVEC_STATE_VECTOR_TYPE_W)
    return CUSTATEVEC_STATUS_INVALID_VALUE;
  StateAccess s;
  SV_TRY(s.Open(sv, nIndexBits, svDataType));
  cplx* a = s.data();
  // Zeroed first, so each case sets only its non-zero amplitudes.
  std::fill(a, a + s.dim(), cplx(0, 0));
  switch (svType) {
    case CUSTATEVEC_STATE_VECTOR_TYPE_ZERO:
      a[0] = 1;
      break;
    case CUSTATEVEC_STATE_VECTOR_TYPE_UNIFORM:
      // Every amplitude is 1/sqrt(2^n); for n = 2 each is 0.5.
      std::fill(a, a + s.dim(), cplx(1.0 / std::sqrt(static_cast<double>(s.dim())), 0));
      break;
    case CUSTATEVEC_STATE_VECTOR_TYPE_GHZ:
      // Indices 0 and 2^n - 1. For n = 1 these are the only two indices, each 1/sqrt(2).
      a[0] = a[s.dim() - 1] = 1.0 / std::sqrt(2.0);
      break;
    case CUSTATEVEC_STATE_VECTOR_TYPE_W:
      // One amplitude per single-bit index. For n = 3, indices 1, 2 and 4 each get 1/sqrt(3).
      for (uint32_t q = 0; q < nIndexBits; ++q) a[uint64_t{1} << q] = 1.0 / std::sqrt(double(nIndexBits));
      break;
  }
  return CUSTATEVEC_STATUS_SUCCESS;
}

// ---- gate application ------------------------------------------------------

custatevecStatus_t custatevecApplyMatrixGetWorkspaceSize(custatevecHandle_t handle, cudaDataType_t svDataType,
                                                         const uint32_t nIndexBits, const void* matrix,
                                                         cudaDataType_t matrixDataType, custatevecMatrixLayout_t layout,
                                                         const int32_t adjoint, const uint32_t nTargets,
                                                         const uint32_t nControls, custatevecComputeType_t computeType,
                                                         size_t* extraWorkspaceSizeInBytes) {
  // Validates in the same order as ApplyMatrix. `matrix` must be non-null though it is not read,
  // and the adjoint flag does not change the size.
  SV_ENTER("custatevecApplyMatrixGetWorkspaceSize");
  (void)adjoint;
  SV_TRY(CheckWork(handle));
  SV_TRY(CheckMatrixSettings(svDataType, matrixDataType, layout, computeType));
  SV_TRY(CheckIndexBits(nIndexBits));
  if (matrix == nullptr || extraWorkspaceSizeInBytes == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  // At least one target; targets plus controls must fit in the index bits.
  if (nTargets == 0 || nTargets + nControls > nIndexBits) return CUSTATEVEC_STATUS_INVALID_VALUE;
  *extraWorkspaceSizeInBytes = vornemu_core_apply_workspace(nTargets);
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecApplyMatrix(custatevecHandle_t handle, void* sv, cudaDataType_t svDataType,
                                         const uint32_t nIndexBits, const void* matrix, cudaDataType_t matrixDataType,
                                         custatevecMatrixLayout_t layout, const int32_t adjoint, const int32_t* targets,
                                         const uint32_t nTargets, const int32_t* controls,
                                         const int32_t* controlBitValues, const uint32_t nControls,
                                         custatevecComputeType_t computeType, void* extraWorkspace,
                                         size_t extraWorkspaceSizeInBytes) {
  SV_ENTER("custatevecApplyMatrix");
  SV_TRY(CheckWork(handle));
  SV_TRY(CheckMatrixSettings(svDataType, matrixDataType, layout, computeType));
  SV_TRY(CheckIndexBits(nIndexBits));
  if (matrix == nullptr || nTargets == 0) return CUSTATEVEC_STATUS_INVALID_VALUE;
  uint64_t used = 0;
  // Targets and controls share `used`, so overlap fails; `target_mask` is taken before the
  // controls are added.
  SV_TRY(CheckBits(targets, nTargets, nIndexBits, &used));
  const uint64_t target_mask = used;
  SV_TRY(CheckBits(controls, nControls, nIndexBits, &used));
  uint64_t control_mask = 0, control_value = 0;
  for (uint32_t k = 0; k < nControls; ++k) {
    // With a null controlBitValues every control must read 1.
    const int32_t v = controlBitValues != nullptr ? controlBitValues[k] : 1;
    if (v != 0 && v != 1) return CUSTATEVEC_STATUS_INVALID_VALUE;
    control_mask |= uint64_t{1} << controls[k];
    control_value |= uint64_t(v) << controls[k];
  }
  // Declared before the state access, so the state's write-back runs before the scratch is freed.
  PooledScratch scratch;
  // Workspace is settled before the state is opened, so a workspace failure leaves the state
  // untouched.
  SV_TRY(ExtraWorkspace(handle, extraWorkspace, extraWorkspaceSizeInBytes, vornemu_core_apply_workspace(nTargets),
                        &scratch));
  StateAccess s;
  SV_TRY(s.Open(sv, nIndexBits, svDataType));

  const uint64_t d = uint64_t{1} << nTargets;
  std::vector<cplx> m;
  ReadMatrix(matrix, matrixDataType, d, layout, adjoint, &m);
  std::vector<uint64_t> offset(d);
  // offset[j] puts the bits of j onto the target positions. Targets {0, 2} give offsets 0, 1, 4,
  // 5.
  for (uint64_t j = 0; j < d; ++j) offset[j] = Scatter(j, targets, nTargets);
  std::vector<cplx> in(d);
  cplx* a = s.data();
  // Visit only the indices whose target and control bits are fixed: spread
  // the free bits of k over the positions no target or control holds.
  const uint64_t fixed = target_mask | control_mask;
  // 2^(n - fixed bits) blocks. Example: n = 3 with target 0 and control 2 gives fixed 0b101 and 8
  // >> 2 = 2 blocks.
  const uint64_t free_count = s.dim() >> __builtin_popcountll(fixed);
  for (uint64_t k = 0; k < free_count; ++k) {
    // Starting from control_value sets the control bits to their required values. Target bits stay
    // zero, so i | offset[j] spans the block.
    uint64_t i = control_value, rest = k;
    // Each low bit of `rest` goes to the next position outside `fixed`. `continue` still advances
    // `bit`. Example: fixed 0b101 and k = 1 put bit 1 into i.
    for (uint64_t bit = 1; rest != 0; bit <<= 1) {
      if ((fixed & bit) != 0) continue;
      if ((rest & 1u) != 0) i |= bit;
      rest >>= 1;
    }
    // The block is copied first so rows written earlier do not feed later rows.
    for (uint64_t j = 0; j < d; ++j) in[j] = a[i | offset[j]];
    for (uint64_t r = 0; r < d; ++r) {
      cplx acc = 0;
      for (uint64_t c = 0; c < d; ++c) acc += m[r * d + c] * in[c];
      a[i | offset[r]] = acc;
    }
  }
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecApplyPauliRotation(custatevecHandle_t handle, void* sv, cudaDataType_t svDataType,
                                                const uint32_t nIndexBits, double theta,
                                                const custatevecPauli_t* paulis, const int32_t* targets,
                                                const uint32_t nTargets, const int32_t* controls,
                                                const int32_t* controlBitValues, const uint32_t nControls) {
  // Checks run in order: state, non-empty targets, the Pauli list, then targets again with the
  // controls on one shared mask so they cannot overlap.
  SV_ENTER("custatevecApplyPauliRotation");
  SV_TRY(CheckStateCall(handle, svDataType, nIndexBits));
  if (nTargets == 0) return CUSTATEVEC_STATUS_INVALID_VALUE;
  PauliProduct p;
  SV_TRY(MakePauli(paulis, targets, nTargets, nIndexBits, &p));
  uint64_t used = 0;
  SV_TRY(CheckBits(targets, nTargets, nIndexBits, &used));
  SV_TRY(CheckBits(controls, nControls, nIndexBits, &used));
  uint64_t control_mask = 0, control_value = 0;
  for (uint32_t k = 0; k < nControls; ++k) {
    const int32_t v = controlBitValues != nullptr ? controlBitValues[k] : 1;
    if (v != 0 && v != 1) return CUSTATEVEC_STATUS_INVALID_VALUE;
    control_mask |= uint64_t{1} << controls[k];
    control_value |= uint64_t(v) << controls[k];
  }
  StateAccess s;
  SV_TRY(s.Open(sv, nIndexBits, svDataType));
  // exp(i theta P) = cos(theta) I + i sin(theta) P
  cplx* a = s.data();
  // Both a[i] and a[i ^ flip] change, so every new value must read the pre-rotation copy.
  std::vector<cplx> old(a, a + s.dim());
  const cplx c(std::cos(theta), 0), is(0, std::sin(theta));
  for (uint64_t i = 0; i < s.dim(); ++i) {
    // Indices whose control bits do not match keep their amplitude.
    if ((i & control_mask) != control_value) continue;
    const uint64_t src = i ^ p.flip;
    // P maps src to i because src ^ flip = i. Example: P = X on bit 0 gives a[0] = cos(theta)
    // old[0] + i sin(theta) old[1].
    a[i] = c * old[i] + is * p.Phase(src) * old[src];
  }
  return CUSTATEVEC_STATUS_SUCCESS;
}

// ---- measurement -----------------------------------------------------------

custatevecStatus_t custatevecBatchMeasure(custatevecHandle_t handle, void* sv, cudaDataType_t svDataType,
                                          const uint32_t nIndexBits, int32_t* bitString, const int32_t* bitOrdering,
                                          const uint32_t bitStringLen, const double randnum,
                                          enum custatevecCollapseOp_t collapse) {
  SV_ENTER("custatevecBatchMeasure");
  SV_TRY(CheckStateCall(handle, svDataType, nIndexBits));
  // bitString must be writable and non-empty.
  if (bitString == nullptr || bitStringLen == 0) return CUSTATEVEC_STATUS_INVALID_VALUE;
  uint64_t used = 0;
  SV_TRY(CheckBits(bitOrdering, bitStringLen, nIndexBits, &used));
  SV_TRY(CheckMeasureArgs(randnum, collapse));
  PooledScratch scratch;
  StateAccess s;
  SV_TRY(OpenForReduction(handle, sv, nIndexBits, svDataType, &scratch, &s));
  const std::vector<double> w = OutcomeWeights(s.data(), s.dim(), bitOrdering, bitStringLen);
  const uint64_t m = Pick(w, randnum);
  // bitString[k] holds the measured value of bit bitOrdering[k].
  for (uint32_t k = 0; k < bitStringLen; ++k) bitString[k] = static_cast<int32_t>((m >> k) & 1u);
  // 1/sqrt(w[m]) leaves unit norm. w[m] is zero only when every weight is zero, and then the
  // factor 0 zeroes the state.
  if (collapse == CUSTATEVEC_COLLAPSE_NORMALIZE_AND_ZERO)
    Collapse(s.data(), s.dim(), bitOrdering, bitStringLen, m, w[m] > 0 ? 1.0 / std::sqrt(w[m]) : 0.0);
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecMeasureOnZBasis(custatevecHandle_t handle, void* sv, cudaDataType_t svDataType,
                                             const uint32_t nIndexBits, int32_t* parity, const int32_t* basisBits,
                                             const uint32_t nBasisBits, const double randnum,
                                             enum custatevecCollapseOp_t collapse) {
  SV_ENTER("custatevecMeasureOnZBasis");
  SV_TRY(CheckStateCall(handle, svDataType, nIndexBits));
  // `parity` receives 0 or 1; CheckBits below also builds the parity mask.
  if (parity == nullptr || nBasisBits == 0) return CUSTATEVEC_STATUS_INVALID_VALUE;
  uint64_t mask = 0;
  SV_TRY(CheckBits(basisBits, nBasisBits, nIndexBits, &mask));
  SV_TRY(CheckMeasureArgs(randnum, collapse));
  PooledScratch scratch;
  StateAccess s;
  SV_TRY(OpenForReduction(handle, sv, nIndexBits, svDataType, &scratch, &s));
  const std::vector<double> w = ParityWeights(s.data(), s.dim(), mask);
  const uint64_t p = Pick(w, randnum);
  *parity = static_cast<int32_t>(p);
  if (collapse == CUSTATEVEC_COLLAPSE_NORMALIZE_AND_ZERO)
    CollapseParity(s.data(), s.dim(), mask, p, w[p] > 0 ? 1.0 / std::sqrt(w[p]) : 0.0);
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecCollapseOnZBasis(custatevecHandle_t handle, void* sv, cudaDataType_t svDataType,
                                              const uint32_t nIndexBits, const int32_t parity, const int32_t* basisBits,
                                              const uint32_t nBasisBits, double norm) {
  SV_ENTER("custatevecCollapseOnZBasis");
  SV_TRY(CheckStateCall(handle, svDataType, nIndexBits));
  // The norm test is negated so NaN and non-positive values fail. These checks come before the bit
  // checks.
  if (nBasisBits == 0 || (parity != 0 && parity != 1) || !(norm > 0)) return CUSTATEVEC_STATUS_INVALID_VALUE;
  uint64_t mask = 0;
  SV_TRY(CheckBits(basisBits, nBasisBits, nIndexBits, &mask));
  StateAccess s;
  SV_TRY(s.Open(sv, nIndexBits, svDataType));
  // `norm` is the squared norm of the kept part. Example: norm 0.25 scales the kept amplitudes by
  // 2.
  CollapseParity(s.data(), s.dim(), mask, static_cast<uint64_t>(parity), 1.0 / std::sqrt(norm));
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecCollapseByBitString(custatevecHandle_t handle, void* sv, cudaDataType_t svDataType,
                                                 const uint32_t nIndexBits, const int32_t* bitString,
                                                 const int32_t* bitOrdering, const uint32_t bitStringLen, double norm) {
  SV_ENTER("custatevecCollapseByBitString");
  SV_TRY(CheckStateCall(handle, svDataType, nIndexBits));
  if (bitString == nullptr || bitStringLen == 0 || !(norm > 0)) return CUSTATEVEC_STATUS_INVALID_VALUE;
  uint64_t used = 0;
  SV_TRY(CheckBits(bitOrdering, bitStringLen, nIndexBits, &used));
  uint64_t value = 0;
  for (uint32_t k = 0; k < bitStringLen; ++k) {
    if (bitString[k] != 0 && bitString[k] != 1) return CUSTATEVEC_STATUS_INVALID_VALUE;
    // Bit k of `value` comes from bitString[k]. Example: bitString {1, 0} with ordering {2, 0}
    // keeps indices with bit 2 set and bit 0 clear.
    value |= uint64_t(bitString[k]) << k;
  }
  StateAccess s;
  SV_TRY(s.Open(sv, nIndexBits, svDataType));
  Collapse(s.data(), s.dim(), bitOrdering, bitStringLen, value, 1.0 / std::sqrt(norm));
  return CUSTATEVEC_STATUS_SUCCESS;
}

// ---- reductions --------------------------------------------------------------

custatevecStatus_t custatevecAbs2SumArray(custatevecHandle_t handle, const void* sv, cudaDataType_t svDataType,
                                          const uint32_t nIndexBits, double* abs2sum, const int32_t* bitOrdering,
                                          const uint32_t bitOrderingLen, const int32_t* maskBitString,
                                          const int32_t* maskOrdering, const uint32_t maskLen) {
  SV_ENTER("custatevecAbs2SumArray");
  SV_TRY(CheckStateCall(handle, svDataType, nIndexBits));
  if (abs2sum == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  uint64_t used = 0;
  SV_TRY(CheckBits(bitOrdering, bitOrderingLen, nIndexBits, &used));
  // Ordering and mask bits share `used`, so they must be disjoint.
  SV_TRY(CheckBits(maskOrdering, maskLen, nIndexBits, &used));
  if (maskLen > 0 && maskBitString == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  uint64_t mask_value = 0;
  // The mask is read only after its positions pass the bit checks.
  for (uint32_t k = 0; k < maskLen; ++k) {
    if (maskBitString[k] != 0 && maskBitString[k] != 1) return CUSTATEVEC_STATUS_INVALID_VALUE;
    mask_value |= uint64_t(maskBitString[k]) << k;
  }
  PooledScratch scratch;
  StateAccess s;
  SV_TRY(OpenForReduction(handle, sv, nIndexBits, svDataType, &scratch, &s));
  // 2^bitOrderingLen entries; a length of 0 gives a single sum over all masked indices. Example: n
  // = 2, ordering {0}, mask {1} reading 1 gives out = {|a2|^2, |a3|^2}.
  std::vector<double> out(uint64_t{1} << bitOrderingLen, 0.0);
  for (uint64_t i = 0; i < s.dim(); ++i) {
    if (Gather(i, maskOrdering, maskLen) != mask_value) continue;
    out[Gather(i, bitOrdering, bitOrderingLen)] += std::norm(s.data()[i]);
  }
  return WriteOut(abs2sum, out.data(), out.size());
}

custatevecStatus_t custatevecAbs2SumOnZBasis(custatevecHandle_t handle, const void* sv, cudaDataType_t svDataType,
                                             const uint32_t nIndexBits, double* abs2sum0, double* abs2sum1,
                                             const int32_t* basisBits, const uint32_t nBasisBits) {
  SV_ENTER("custatevecAbs2SumOnZBasis");
  SV_TRY(CheckStateCall(handle, svDataType, nIndexBits));
  // Either output may be null, but not both.
  if ((abs2sum0 == nullptr && abs2sum1 == nullptr) || nBasisBits == 0) return CUSTATEVEC_STATUS_INVALID_VALUE;
  uint64_t mask = 0;
  SV_TRY(CheckBits(basisBits, nBasisBits, nIndexBits, &mask));
  PooledScratch scratch;
  StateAccess s;
  SV_TRY(OpenForReduction(handle, sv, nIndexBits, svDataType, &scratch, &s));
  const std::vector<double> w = ParityWeights(s.data(), s.dim(), mask);
  // SV_TRY inside an unbraced `if` depends on its do/while(0) form.
  if (abs2sum0 != nullptr) SV_TRY(WriteOut(abs2sum0, &w[0], 1));
  if (abs2sum1 != nullptr) SV_TRY(WriteOut(abs2sum1, &w[1], 1));
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecComputeExpectationsOnPauliBasis(
    custatevecHandle_t handle, const void* sv, cudaDataType_t svDataType, const uint32_t nIndexBits,
    double* expectationValues, const custatevecPauli_t** pauliOperatorsArray, const uint32_t nPauliOperatorArrays,
    const int32_t** basisBitsArray, const uint32_t* nBasisBitsArray) {
  SV_ENTER("custatevecComputeExpectationsOnPauliBasis");
  SV_TRY(CheckStateCall(handle, svDataType, nIndexBits));
  // With zero operators the pointer arrays may all be null.
  if (nPauliOperatorArrays > 0 && (expectationValues == nullptr || pauliOperatorsArray == nullptr ||
                                   basisBitsArray == nullptr || nBasisBitsArray == nullptr))
    return CUSTATEVEC_STATUS_INVALID_VALUE;
  std::vector<PauliProduct> products(nPauliOperatorArrays);
  // Every operator is validated before the state is opened, so a bad one returns before any work.
  for (uint32_t t = 0; t < nPauliOperatorArrays; ++t)
    SV_TRY(MakePauli(pauliOperatorsArray[t], basisBitsArray[t], nBasisBitsArray[t], nIndexBits, &products[t]));
  PooledScratch scratch;
  StateAccess s;
  SV_TRY(OpenForReduction(handle, sv, nIndexBits, svDataType, &scratch, &s));
  const cplx* a = s.data();
  for (uint32_t t = 0; t < nPauliOperatorArrays; ++t) {
    // <psi|P|psi> = sum_j conj(psi[j ^ flip]) phase(j) psi[j]
    cplx sum = 0;
    for (uint64_t j = 0; j < s.dim(); ++j) sum += std::conj(a[j ^ products[t].flip]) * products[t].Phase(j) * a[j];
    // Only the real part is kept. Example: Z on bit 0 with the state |1> gives phase -1 at j = 1,
    // so the result is -1.
    expectationValues[t] = sum.real();
  }
  return CUSTATEVEC_STATUS_SUCCESS;
}

// ---- sampler -------------------------------------------------------------------

custatevecStatus_t custatevecSamplerCreate(custatevecHandle_t handle, const void* sv, cudaDataType_t svDataType,
                                           const uint32_t nIndexBits, custatevecSamplerDescriptor_t* sampler,
                                           uint32_t nMaxShots, size_t* extraWorkspaceSizeInBytes) {
  SV_ENTER("custatevecSamplerCreate");
  SV_TRY(CheckStateCall(handle, svDataType, nIndexBits));
  // Zero shots is rejected at creation. The state itself is not read until Preprocess.
  if (sv == nullptr || sampler == nullptr || extraWorkspaceSizeInBytes == nullptr || nMaxShots == 0)
    return CUSTATEVEC_STATUS_INVALID_VALUE;
  auto* s = new custatevecSamplerDescriptor;
  s->handle = handle;
  s->sv = sv;
  s->sv_type = svDataType;
  s->n_index_bits = nIndexBits;
  s->max_shots = nMaxShots;
  // Depends only on the index-bit count, and is reported to the caller below.
  s->workspace_size = vornemu_core_sampler_workspace(nIndexBits);
  Samplers().insert(s);
  vornemu_core_object(1, +1);
  *sampler = s;
  *extraWorkspaceSizeInBytes = s->workspace_size;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecSamplerPreprocess(custatevecHandle_t handle, custatevecSamplerDescriptor_t sampler,
                                               void* extraWorkspace, const size_t extraWorkspaceSizeInBytes) {
  SV_ENTER("custatevecSamplerPreprocess");
  SV_TRY(CheckWork(handle));
  if (sampler == nullptr || Samplers().count(sampler) == 0) return CUSTATEVEC_STATUS_INVALID_VALUE;
  const size_t need = sampler->workspace_size;
  // The caller's buffer is used if large enough. Otherwise the handler allocates once and the
  // buffer is kept in `pooled`, so repeated preprocessing reuses it. With no handler the call
  // returns INSUFFICIENT_WORKSPACE.
  if (need > 0 && (extraWorkspace == nullptr || extraWorkspaceSizeInBytes < need)) {
    if (!handle->has_handler) return CUSTATEVEC_STATUS_INSUFFICIENT_WORKSPACE;
    if (sampler->pooled == nullptr) {
      void* p = nullptr;
      if (handle->handler.device_alloc(handle->handler.ctx, &p, need, handle->stream) != 0 || p == nullptr)
        return CUSTATEVEC_STATUS_DEVICE_ALLOCATOR_ERROR;
      sampler->pooled = p;
      sampler->handler = handle->handler;
      sampler->stream = handle->stream;
    }
    extraWorkspace = sampler->pooled;
  }
  if (need > 0) {
    vornemu::DeviceAccess w;
    // Whichever buffer was chosen must be device memory over `need` bytes; it is then filled with
    // a fixed byte value.
    if (!w.Open(extraWorkspace, need)) return CUSTATEVEC_STATUS_INVALID_VALUE;
    std::memset(extraWorkspace, 0x5A, need);
  }
  StateAccess s;
  SV_TRY(s.Open(sampler->sv, sampler->n_index_bits, sampler->sv_type));
  sampler->cumulative.resize(s.dim());
  double running = 0;
  // Example: squared amplitudes {0.5, 0, 0.25, 0.25} give cumulative {0.5, 0.5, 0.75, 1.0} and
  // norm 1.0.
  for (uint64_t i = 0; i < s.dim(); ++i) {
    running += std::norm(s.data()[i]);
    sampler->cumulative[i] = running;
  }
  sampler->norm = running;
  sampler->preprocessed = true;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecSamplerGetSquaredNorm(custatevecHandle_t handle, custatevecSamplerDescriptor_t sampler,
                                                   double* norm) {
  SV_ENTER("custatevecSamplerGetSquaredNorm");
  SV_TRY(CheckWork(handle));
  if (sampler == nullptr || Samplers().count(sampler) == 0 || norm == nullptr) return CUSTATEVEC_STATUS_INVALID_VALUE;
  // The norm exists only after preprocessing.
  if (!sampler->preprocessed) return CUSTATEVEC_STATUS_SAMPLER_NOT_PREPROCESSED;
  *norm = sampler->norm;
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecSamplerSample(custatevecHandle_t handle, custatevecSamplerDescriptor_t sampler,
                                           custatevecIndex_t* bitStrings, const int32_t* bitOrdering,
                                           const uint32_t bitStringLen, const double* randnums, const uint32_t nShots,
                                           enum custatevecSamplerOutput_t output) {
  SV_ENTER("custatevecSamplerSample");
  SV_TRY(CheckWork(handle));
  if (sampler == nullptr || Samplers().count(sampler) == 0) return CUSTATEVEC_STATUS_INVALID_VALUE;
  // Output is gathered into a 64-bit index, so at most 63 bits are allowed.
  if (nShots > sampler->max_shots || bitStringLen > 63) return CUSTATEVEC_STATUS_INVALID_VALUE;
  // Zero shots allows null arrays and returns with nothing written.
  if (nShots > 0 && (bitStrings == nullptr || randnums == nullptr)) return CUSTATEVEC_STATUS_INVALID_VALUE;
  uint64_t used = 0;
  SV_TRY(CheckBits(bitOrdering, bitStringLen, sampler->n_index_bits, &used));
  if (output != CUSTATEVEC_SAMPLER_OUTPUT_RANDNUM_ORDER && output != CUSTATEVEC_SAMPLER_OUTPUT_ASCENDING_ORDER)
    return CUSTATEVEC_STATUS_INVALID_VALUE;
  // Argument errors are reported before the preprocessing state.
  if (!sampler->preprocessed) return CUSTATEVEC_STATUS_SAMPLER_NOT_PREPROCESSED;
  const std::vector<double>& cum = sampler->cumulative;
  for (uint32_t k = 0; k < nShots; ++k) {
    double r = randnums[k];
    // Out-of-range numbers are clipped, not rejected: negatives become 0, and 1 or more becomes
    // the largest double below 1.
    r = r < 0.0 ? 0.0 : (r >= 1.0 ? std::nextafter(1.0, 0.0) : r);  // clipped to [0, 1)
    // Finds the first prefix sum strictly above r * norm. A zero-weight index repeats its
    // predecessor's sum, so it is never first. Example: {0.5, 0.5, 0.75, 1.0} with r = 0.5 lands
    // on index 2, skipping index 1.
    uint64_t i = static_cast<uint64_t>(std::upper_bound(cum.begin(), cum.end(), r * sampler->norm) - cum.begin());
    // Happens when rounding puts the target at or above the last sum, or when the norm is 0; an
    // all-zero state walks back to index 0.
    if (i >= cum.size()) {
      // Rounding at the top: the last index of non-zero weight.
      i = cum.size() - 1;
      while (i > 0 && cum[i] == cum[i - 1]) --i;
    }
    bitStrings[k] = static_cast<custatevecIndex_t>(Gather(i, bitOrdering, bitStringLen));
  }
  // Ascending order sorts the results; random-number order keeps shot k matched to randnums[k].
  if (output == CUSTATEVEC_SAMPLER_OUTPUT_ASCENDING_ORDER) std::sort(bitStrings, bitStrings + nShots);
  return CUSTATEVEC_STATUS_SUCCESS;
}

custatevecStatus_t custatevecSamplerDestroy(custatevecSamplerDescriptor_t sampler) {
  SV_ENTER("custatevecSamplerDestroy");
  // Needs no handle; the descriptor carries everything required to release it.
  if (sampler == nullptr || Samplers().count(sampler) == 0) return CUSTATEVEC_STATUS_INVALID_VALUE;
  // Freed with the handler, stream and size captured when it was allocated in Preprocess.
  if (sampler->pooled != nullptr)
    sampler->handler.device_free(sampler->handler.ctx, sampler->pooled, sampler->workspace_size, sampler->stream);
  Samplers().erase(sampler);
  delete sampler;
  vornemu_core_object(1, -1);
  return CUSTATEVEC_STATUS_SUCCESS;
}

}  // extern "C"
