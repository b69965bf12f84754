/*
 * Gives the plug-in its own definitions of the cuStateVec functions the engine calls, each
 * forwarding to the same function in a library opened at run time. A call to any forwarder goes
 * through VORN_CUSV_FORWARD to CuStateVecFunction, which asks CuStateVec for the library handle
 * and looks the name up in it. Two kinds of state are shared: the one library handle inside
 * CuStateVec, and one cached function pointer per forwarder. The first forwarded call opens the
 * library, and a load failure surfaces as a thrown error from whichever function was called first.
 */
#pragma once

// cuStateVec is opened when the host first asks the plug-in for a
// simulator, not when the host loads the plug-in: libcustatevec.so.1 needs
// cuBLAS, and a plug-in whose libraries cannot be loaded leaves the user
// with nothing but the host's "Invalid simulator requested". Opened here,
// a missing library gets its own message. The library's functions are
// defined below under their own names (local to the plug-in) and forward to
// the library found, so the engine calls them as it would call the library.

#include <cuda_runtime_api.h>
#include <custatevec.h>
#include <dlfcn.h>

#include <string>

#include "support/LogAndThrow.h"

namespace orbitra::gpu {

// The soname with its major version; the same string is passed to dlopen and quoted in every error
// message, so the two cannot disagree.
inline const std::string kCuStateVecLibrary = "libcustatevec.so.1";

// What to tell a user whose cuStateVec cannot be loaded, from the loader's
// own explanation (which names the library it could not find).
inline std::string CuStateVecLoadError(const std::string& loader_text) {
  // CUDART_VERSION encodes major times 1000 plus minor times 10, so integer division keeps the
  // major alone: 12040 gives "12", which then fills the package and library names below.
  const std::string cuda = std::to_string(CUDART_VERSION / 1000);
  std::string text = "the vorn-gpu target cannot load cuStateVec (" + kCuStateVecLibrary + "): " + loader_text + ". ";
  // The loader names the library it could not find, so this chooses the advice. For example,
  // "libcublasLt.so.12: cannot open shared object file" means cuStateVec itself was found but its
  // cuBLAS dependency was not, and the user is told to install cuBLAS instead of cuStateVec.
  if (loader_text.find("libcublas") != std::string::npos)
    text += "cuStateVec needs cuBLAS for CUDA " + cuda + " (libcublas.so." + cuda + " and libcublasLt.so." + cuda +
            "): install it (pip install nvidia-cublas-cu" + cuda + ") or put its libraries on LD_LIBRARY_PATH";
  else
    text +=
        "Install cuStateVec for CUDA " + cuda + " (pip install custatevec-cu" + cuda + ") or put it on LD_LIBRARY_PATH";
  // Both branches end by offering the CPU target.
  return text + "; or use the vorn target on the CPU";
}

// The library, opened once; a failure is refused (logged and thrown) each
// time it is asked for, so installing the library later is picked up.
inline void* CuStateVec() {
  // A function-local static of an inline function is one object for the whole plug-in, however
  // many files include this header. It is assigned only by a successful dlopen, so after a failure
  // it stays null and the next call tries dlopen again.
  static void* library = nullptr;
  if (library) return library;
  // The plug-in's run path (the wheel's cuquantum/lib) and the usual
  // search path apply, as they would to a linked library.
  library = dlopen(kCuStateVecLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  // dlerror can return null, so "not found" stands in for the loader's explanation. LogAndThrow
  // does not return here, so no caller ever receives a null handle.
  if (!library) {
    const char* why = dlerror();
    LogAndThrow("GPU StateVector => ", CuStateVecLoadError(why ? why : "not found"));
  }
  return library;
}

// Goes through CuStateVec first, so a missing library reports its own load error rather than a
// missing symbol. A null from dlsym on a loaded library means an older cuStateVec that lacks this
// entry point.
inline void* CuStateVecFunction(const char* name) {
  // dlsym on a specific handle searches that library and its dependencies, not the plug-in. It
  // therefore finds the library's function and not the same-named forwarder defined below.
  // RTLD_LOCAL keeps the library's symbols from taking the place of the forwarders for the rest of
  // the process.
  void* f = dlsym(CuStateVec(), name);
  if (!f)
    LogAndThrow("GPU StateVector => ",
                "the loaded " + kCuStateVecLibrary + " has no " + name + ": install cuStateVec 1.15 or newer");
  return f;
}

}  // namespace orbitra::gpu

// The library's function `name`, looked up on first use.
#define VORN_CUSV_FORWARD(name)                                                                         \
  ([]() {                                                                                               \
    static const auto f = reinterpret_cast<decltype(&name)>(::orbitra::gpu::CuStateVecFunction(#name)); \
    return f;                                                                                           \
  }())

// These definitions carry the header's names with C linkage, so the engine's calls bind to them. A
// C-linkage definition whose parameters differed from the header's declaration would not compile,
// which keeps each forwarder's signature in step with the header. Inside the macro,
// decltype(&name) takes its pointer type from that same declaration.
extern "C" custatevecStatus_t custatevecCreate(custatevecHandle_t* handle) {
  // Each expansion of the macro has its own static pointer, resolved once on first use. If the
  // lookup throws, the static is left uninitialised and the next call repeats the lookup.
  return VORN_CUSV_FORWARD(custatevecCreate)(handle);
}

extern "C" custatevecStatus_t custatevecDestroy(custatevecHandle_t handle) {
  return VORN_CUSV_FORWARD(custatevecDestroy)(handle);
}

// Forwarded like any other function, so it too opens the library if it is the first call made.
extern "C" const char* custatevecGetErrorString(custatevecStatus_t status) {
  return VORN_CUSV_FORWARD(custatevecGetErrorString)(status);
}

extern "C" const char* custatevecGetErrorName(custatevecStatus_t status) {
  return VORN_CUSV_FORWARD(custatevecGetErrorName)(status);
}

// Arguments and the returned status pass through unchanged, so the engine sees the library's own
// error codes as if it were linked against it.
extern "C" custatevecStatus_t custatevecSetStream(custatevecHandle_t handle, cudaStream_t streamId) {
  return VORN_CUSV_FORWARD(custatevecSetStream)(handle, streamId);
}

extern "C" custatevecStatus_t custatevecGetStream(custatevecHandle_t handle, cudaStream_t* streamId) {
  return VORN_CUSV_FORWARD(custatevecGetStream)(handle, streamId);
}

extern "C" custatevecStatus_t custatevecSetDeviceMemHandler(custatevecHandle_t handle,
                                                            const custatevecDeviceMemHandler_t* handler) {
  return VORN_CUSV_FORWARD(custatevecSetDeviceMemHandler)(handle, handler);
}

extern "C" custatevecStatus_t custatevecGetDeviceMemHandler(custatevecHandle_t handle,
                                                            custatevecDeviceMemHandler_t* handler) {
  return VORN_CUSV_FORWARD(custatevecGetDeviceMemHandler)(handle, handler);
}

extern "C" custatevecStatus_t custatevecSetWorkspace(custatevecHandle_t handle, void* workspace,
                                                     size_t workspaceSizeInBytes) {
  return VORN_CUSV_FORWARD(custatevecSetWorkspace)(handle, workspace, workspaceSizeInBytes);
}

extern "C" custatevecStatus_t custatevecInitializeStateVector(custatevecHandle_t handle, void* sv,
                                                              cudaDataType_t svDataType, const uint32_t nIndexBits,
                                                              custatevecStateVectorType_t svType) {
  return VORN_CUSV_FORWARD(custatevecInitializeStateVector)(handle, sv, svDataType, nIndexBits, svType);
}

// Each of the two-step workspace functions is forwarded separately: the size query and the apply
// call each resolve their own pointer on their own first use.
extern "C" custatevecStatus_t custatevecApplyMatrixGetWorkspaceSize(
    custatevecHandle_t handle, cudaDataType_t svDataType, const uint32_t nIndexBits, const void* matrix,
    cudaDataType_t matrixDataType, custatevecMatrixLayout_t layout, const int32_t adjoint, const uint32_t nTargets,
    const uint32_t nControls, custatevecComputeType_t computeType, size_t* extraWorkspaceSizeInBytes) {
  return VORN_CUSV_FORWARD(custatevecApplyMatrixGetWorkspaceSize)(handle, svDataType, nIndexBits, matrix,
                                                                  matrixDataType, layout, adjoint, nTargets, nControls,
                                                                  computeType, extraWorkspaceSizeInBytes);
}

// The longest forwarder; every argument is passed in declaration order, and the pointer type from
// decltype makes a reordered or dropped argument a compile error.
extern "C" custatevecStatus_t custatevecApplyMatrix(
    custatevecHandle_t handle, void* sv, cudaDataType_t svDataType, const uint32_t nIndexBits, const void* matrix,
    cudaDataType_t matrixDataType, custatevecMatrixLayout_t layout, const int32_t adjoint, const int32_t* targets,
    const uint32_t nTargets, const int32_t* controls, const int32_t* controlBitValues, const uint32_t nControls,
    custatevecComputeType_t computeType, void* extraWorkspace, size_t extraWorkspaceSizeInBytes) {
  return VORN_CUSV_FORWARD(custatevecApplyMatrix)(handle, sv, svDataType, nIndexBits, matrix, matrixDataType, layout,
                                                  adjoint, targets, nTargets, controls, controlBitValues, nControls,
                                                  computeType, extraWorkspace, extraWorkspaceSizeInBytes);
}

// The call behind the GPU simulator's one-call Pauli rotation; it is resolved only if such a
// rotation is ever applied.
extern "C" custatevecStatus_t custatevecApplyPauliRotation(custatevecHandle_t handle, void* sv,
                                                           cudaDataType_t svDataType, const uint32_t nIndexBits,
                                                           double theta, const custatevecPauli_t* paulis,
                                                           const int32_t* targets, const uint32_t nTargets,
                                                           const int32_t* controls, const int32_t* controlBitValues,
                                                           const uint32_t nControls) {
  return VORN_CUSV_FORWARD(custatevecApplyPauliRotation)(handle, sv, svDataType, nIndexBits, theta, paulis, targets,
                                                         nTargets, controls, controlBitValues, nControls);
}

// The collapse argument keeps the enum keyword as the header declares it; only the type has to
// match, not its spelling.
extern "C" custatevecStatus_t custatevecBatchMeasure(custatevecHandle_t handle, void* sv, cudaDataType_t svDataType,
                                                     const uint32_t nIndexBits, int32_t* bitString,
                                                     const int32_t* bitOrdering, const uint32_t bitStringLen,
                                                     const double randnum, enum custatevecCollapseOp_t collapse) {
  return VORN_CUSV_FORWARD(custatevecBatchMeasure)(handle, sv, svDataType, nIndexBits, bitString, bitOrdering,
                                                   bitStringLen, randnum, collapse);
}

extern "C" custatevecStatus_t custatevecMeasureOnZBasis(custatevecHandle_t handle, void* sv, cudaDataType_t svDataType,
                                                        const uint32_t nIndexBits, int32_t* parity,
                                                        const int32_t* basisBits, const uint32_t nBasisBits,
                                                        const double randnum, enum custatevecCollapseOp_t collapse) {
  return VORN_CUSV_FORWARD(custatevecMeasureOnZBasis)(handle, sv, svDataType, nIndexBits, parity, basisBits, nBasisBits,
                                                      randnum, collapse);
}

extern "C" custatevecStatus_t custatevecCollapseOnZBasis(custatevecHandle_t handle, void* sv, cudaDataType_t svDataType,
                                                         const uint32_t nIndexBits, const int32_t parity,
                                                         const int32_t* basisBits, const uint32_t nBasisBits,
                                                         double norm) {
  return VORN_CUSV_FORWARD(custatevecCollapseOnZBasis)(handle, sv, svDataType, nIndexBits, parity, basisBits,
                                                       nBasisBits, norm);
}

extern "C" custatevecStatus_t custatevecCollapseByBitString(custatevecHandle_t handle, void* sv,
                                                            cudaDataType_t svDataType, const uint32_t nIndexBits,
                                                            const int32_t* bitString, const int32_t* bitOrdering,
                                                            const uint32_t bitStringLen, double norm) {
  return VORN_CUSV_FORWARD(custatevecCollapseByBitString)(handle, sv, svDataType, nIndexBits, bitString, bitOrdering,
                                                          bitStringLen, norm);
}

extern "C" custatevecStatus_t custatevecAbs2SumArray(custatevecHandle_t handle, const void* sv,
                                                     cudaDataType_t svDataType, const uint32_t nIndexBits,
                                                     double* abs2sum, const int32_t* bitOrdering,
                                                     const uint32_t bitOrderingLen, const int32_t* maskBitString,
                                                     const int32_t* maskOrdering, const uint32_t maskLen) {
  return VORN_CUSV_FORWARD(custatevecAbs2SumArray)(handle, sv, svDataType, nIndexBits, abs2sum, bitOrdering,
                                                   bitOrderingLen, maskBitString, maskOrdering, maskLen);
}

extern "C" custatevecStatus_t custatevecAbs2SumOnZBasis(custatevecHandle_t handle, const void* sv,
                                                        cudaDataType_t svDataType, const uint32_t nIndexBits,
                                                        double* abs2sum0, double* abs2sum1, const int32_t* basisBits,
                                                        const uint32_t nBasisBits) {
  return VORN_CUSV_FORWARD(custatevecAbs2SumOnZBasis)(handle, sv, svDataType, nIndexBits, abs2sum0, abs2sum1, basisBits,
                                                      nBasisBits);
}

// The entry point behind computing every term's expectation in few calls. A cuStateVec lacking it
// fails with the version message when it is first used, not when the library is opened.
extern "C" custatevecStatus_t custatevecComputeExpectationsOnPauliBasis(
    custatevecHandle_t handle, const void* sv, cudaDataType_t svDataType, const uint32_t nIndexBits,
    double* expectationValues, const custatevecPauli_t** pauliOperatorsArray, const uint32_t nPauliOperatorArrays,
    const int32_t** basisBitsArray, const uint32_t* nBasisBitsArray) {
  return VORN_CUSV_FORWARD(custatevecComputeExpectationsOnPauliBasis)(
      handle, sv, svDataType, nIndexBits, expectationValues, pauliOperatorsArray, nPauliOperatorArrays, basisBitsArray,
      nBasisBitsArray);
}

// The sampler functions resolve independently, so a library missing any one of them fails only
// when that one is first called.
extern "C" custatevecStatus_t custatevecSamplerCreate(custatevecHandle_t handle, const void* sv,
                                                      cudaDataType_t svDataType, const uint32_t nIndexBits,
                                                      custatevecSamplerDescriptor_t* sampler, uint32_t nMaxShots,
                                                      size_t* extraWorkspaceSizeInBytes) {
  return VORN_CUSV_FORWARD(custatevecSamplerCreate)(handle, sv, svDataType, nIndexBits, sampler, nMaxShots,
                                                    extraWorkspaceSizeInBytes);
}

extern "C" custatevecStatus_t custatevecSamplerPreprocess(custatevecHandle_t handle,
                                                          custatevecSamplerDescriptor_t sampler, void* extraWorkspace,
                                                          const size_t extraWorkspaceSizeInBytes) {
  return VORN_CUSV_FORWARD(custatevecSamplerPreprocess)(handle, sampler, extraWorkspace, extraWorkspaceSizeInBytes);
}

extern "C" custatevecStatus_t custatevecSamplerGetSquaredNorm(custatevecHandle_t handle,
                                                              custatevecSamplerDescriptor_t sampler, double* norm) {
  return VORN_CUSV_FORWARD(custatevecSamplerGetSquaredNorm)(handle, sampler, norm);
}

extern "C" custatevecStatus_t custatevecSamplerSample(custatevecHandle_t handle, custatevecSamplerDescriptor_t sampler,
                                                      custatevecIndex_t* bitStrings, const int32_t* bitOrdering,
                                                      const uint32_t bitStringLen, const double* randnums,
                                                      const uint32_t nShots, enum custatevecSamplerOutput_t output) {
  return VORN_CUSV_FORWARD(custatevecSamplerSample)(handle, sampler, bitStrings, bitOrdering, bitStringLen, randnums,
                                                    nShots, output);
}

// Takes no handle, yet it still opens the library through the forwarder if nothing has yet.
extern "C" custatevecStatus_t custatevecSamplerDestroy(custatevecSamplerDescriptor_t sampler) {
  return VORN_CUSV_FORWARD(custatevecSamplerDestroy)(sampler);
}

extern "C" custatevecStatus_t custatevecGetDefaultWorkspaceSize(custatevecHandle_t handle,
                                                                size_t* workspaceSizeInBytes) {
  return VORN_CUSV_FORWARD(custatevecGetDefaultWorkspaceSize)(handle, workspaceSizeInBytes);
}

// Needs no handle, so it can be the first forwarded call and is then the one that opens the
// library.
extern "C" custatevecStatus_t custatevecGetProperty(libraryPropertyType type, int32_t* value) {
  return VORN_CUSV_FORWARD(custatevecGetProperty)(type, value);
}

// Reports the version of the library dlopen found, which may differ from the header the plug-in
// was built against.
extern "C" size_t custatevecGetVersion() {
  return VORN_CUSV_FORWARD(custatevecGetVersion)();
}

extern "C" custatevecStatus_t custatevecSetMathMode(custatevecHandle_t handle, custatevecMathMode_t mode) {
  return VORN_CUSV_FORWARD(custatevecSetMathMode)(handle, mode);
}

// The last forwarder; like every one above it, it returns whatever status the library's function
// returns.
extern "C" custatevecStatus_t custatevecGetMathMode(custatevecHandle_t handle, custatevecMathMode_t* mode) {
  return VORN_CUSV_FORWARD(custatevecGetMathMode)(handle, mode);
}
