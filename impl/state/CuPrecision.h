#pragma once

#include <custatevec.h>
#include <library_types.h>

namespace orbitra::gpu {

// The cuStateVec types of a precision: amplitudes and matrices alike are
// complex T, computed in T (the library's documented combinations).
template <class T>
struct Precision;

template <>
struct Precision<double> {
  static constexpr cudaDataType_t kData = CUDA_C_64F;
  static constexpr custatevecComputeType_t kCompute = CUSTATEVEC_COMPUTE_64F;
};

template <>
struct Precision<float> {
  static constexpr cudaDataType_t kData = CUDA_C_32F;
  static constexpr custatevecComputeType_t kCompute = CUSTATEVEC_COMPUTE_32F;
};

}  // namespace orbitra::gpu
