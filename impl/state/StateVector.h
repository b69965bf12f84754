#pragma once

// A GPU-only build (VORN_GPU_ONLY, the GPU plug-ins) leaves the CPU engine
// and its AVX kernels out.
#if !defined(VORN_GPU_ONLY)
#include "impl/state/CpuStateVector.h"
#endif
#include "support/Backend.h"
#if defined(VORN_WITH_GPU)
#include "impl/state/CuStateVector.h"
#endif

namespace orbitra {

// The engine's state vector, selected by the build's engine. Besides the
// operations the backend drives per gate, every engine offers:
//   void ExportAmplitudes(std::complex<T>* out) const;
//       writes all dim_ amplitudes, index i at out[i] (qubit q = bit q of i)
//   void ImportAmplitudes(std::size_t n, const std::complex<T>* in);
//       makes the state n qubits holding in[0 .. 2^n) as given
//   void ReleaseMemory();
//       empties the state and keeps none of its memory for a later run
template <class T, Backend B>
class StateVector;

#if !defined(VORN_GPU_ONLY)
template <class T>
class StateVector<T, Backend::CPU> : public CpuStateVector<T> {
 public:
  ~StateVector() override = default;
};
#endif

#if defined(VORN_WITH_GPU)
template <class T>
class StateVector<T, Backend::GPU> : public GpuStateVector<T> {
 public:
  ~StateVector() override = default;
};
#endif

}  // namespace orbitra
