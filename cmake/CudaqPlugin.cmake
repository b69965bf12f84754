# libnvqir-Vorn: the CPU simulator plug-in, built against the CUDA-Q host
# found in VORN_CUDAQ_ROOT and installed where that host looks for it.
set(_cudaq_lib ${VORN_CUDAQ_ROOT}/lib)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${VORN_CUDAQ_ROOT} CACHE PATH "Where the plug-ins go: the CUDA-Q environment" FORCE)
endif()

# The release comes from the package's metadata (cuda-quantum-cu12 or -cu13),
# else from what its simulator header declares. A plug-in loads only into the
# minor series it was built for.
file(GLOB _cudaq_metadata ${VORN_CUDAQ_ROOT}/cuda_quantum_cu1*.dist-info/METADATA)
set(VORN_CUDAQ_VERSION "")
foreach(_m ${_cudaq_metadata})
  file(STRINGS ${_m} _v REGEX "^Version: " LIMIT_COUNT 1)
  string(REGEX REPLACE "^Version: ([0-9]+\\.[0-9]+\\.[0-9]+).*" "\\1" _v "${_v}")
  if(VORN_CUDAQ_VERSION AND NOT _v STREQUAL VORN_CUDAQ_VERSION)
    message(FATAL_ERROR "CUDA-Q ${VORN_CUDAQ_VERSION} and ${_v} are both installed in ${VORN_CUDAQ_ROOT}; keep one")
  endif()
  set(VORN_CUDAQ_VERSION ${_v})
endforeach()
set(_sim_header ${VORN_CUDAQ_ROOT}/include/nvqir/CircuitSimulator.h)
if(NOT VORN_CUDAQ_VERSION AND EXISTS ${_sim_header})
  file(READ ${_sim_header} _h)
  if(_h MATCHES "SpinMeasureResult measureSpinOp")
    set(VORN_CUDAQ_VERSION 0.15.0)
  elseif(_h MATCHES "configureExecutionContext")
    set(VORN_CUDAQ_VERSION 0.14.0)
  else()
    set(VORN_CUDAQ_VERSION 0.13.0)
  endif()
endif()
if(NOT VORN_CUDAQ_VERSION)
  message(FATAL_ERROR "No CUDA-Q installation found in ${VORN_CUDAQ_ROOT} (no cuda_quantum_cu12/cu13 metadata, "
                      "no include/nvqir/CircuitSimulator.h)")
endif()
string(REGEX MATCH "^0\\.([0-9]+)" _ "${VORN_CUDAQ_VERSION}")
set(VORN_CUDAQ_MINOR ${CMAKE_MATCH_1})
if(VORN_CUDAQ_MINOR GREATER_EQUAL 16)
  message(FATAL_ERROR "CUDA-Q ${VORN_CUDAQ_VERSION} ships no simulator headers (include/nvqir), so no simulator "
                      "plug-in can be built against it. Install CUDA-Q 0.15.1, 0.14.2 or 0.13.0 (pip install "
                      "cuda-quantum-cu12==0.15.1; in this repository VORN_CUDAQ=0.15.1 scripts/setup) and build "
                      "against that.")
endif()
if(VORN_CUDAQ_MINOR LESS 12)
  message(FATAL_ERROR "CUDA-Q ${VORN_CUDAQ_VERSION} is older than the oldest release Vorn supports (0.12)")
endif()
# 0.12 has 0.13's simulator interface.
if(VORN_CUDAQ_MINOR EQUAL 12)
  set(VORN_CUDAQ_MINOR 13)
endif()
message(STATUS "Building against CUDA-Q ${VORN_CUDAQ_VERSION}")
set(VORN_CUDAQ_LIBS "")
foreach(_l cudaq-common cudaq-operator cudaq nvqir)
  if(NOT EXISTS ${_cudaq_lib}/lib${_l}.so)
    message(FATAL_ERROR "CUDA-Q library lib${_l}.so not found in ${_cudaq_lib}")
  endif()
  list(APPEND VORN_CUDAQ_LIBS ${_cudaq_lib}/lib${_l}.so)
endforeach()
# From 0.14 the logging the host's headers inline lives in its own library.
if(EXISTS ${_cudaq_lib}/libcudaq-logger.so)
  list(APPEND VORN_CUDAQ_LIBS ${_cudaq_lib}/libcudaq-logger.so)
endif()
if(NOT EXISTS ${VORN_CUDAQ_ROOT}/include/nvqir/CircuitSimulator.h)
  message(FATAL_ERROR "nvqir/CircuitSimulator.h not found in ${VORN_CUDAQ_ROOT}/include")
endif()

# One plug-in library of `scalar` precision (FP64 or FP32): `source` linked
# against the CUDA-Q host and `libs`, exporting only what `exports_map`
# lists, installed with its target file (none for a variant that a target
# file of another plug-in names).
function(vorn_cudaq_plugin name scalar source exports_map target_yml build_rpath install_rpath)
  add_library(${name} SHARED ${source})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${name}
    BUILD_RPATH "${build_rpath}"
    INSTALL_RPATH "${install_rpath}")
  target_include_directories(${name} SYSTEM PRIVATE ${VORN_CUDAQ_ROOT}/include)
  target_compile_definitions(${name} PRIVATE CUDAQ_SIMULATION_SCALAR_${scalar} VORN_CUDAQ_MINOR=${VORN_CUDAQ_MINOR})
  target_link_libraries(${name} PRIVATE vorn_core vorn_warnings ${ARGN}
    ${VORN_CUDAQ_LIBS})
  # Export the entry point and nothing else.
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/${exports_map} -Wl,--no-undefined)

  # Relative to the install prefix: the CUDA-Q environment itself for
  # scripts/build, a staging directory for the wheel.
  install(TARGETS ${name} LIBRARY DESTINATION lib)
  if(target_yml)
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${target_yml} DESTINATION targets)
  endif()
endfunction()

vorn_cudaq_plugin(nvqir-Vorn FP64 backend/VornCPU.cpp backend/exports.map targets/vorn.yml "${_cudaq_lib}" "$ORIGIN")
# libnvqir-Vorn-fp32 (option "fp32" of vorn): the CPU simulator on complex floats.
vorn_cudaq_plugin(nvqir-Vorn-fp32 FP32 backend/VornCPUFp32.cpp backend/exports-fp32.map "" "${_cudaq_lib}" "$ORIGIN")
# libnvqir-VornMPI (option "mgpu" of vorn): the CPU simulator with one state
# over MPI ranks, through the host's MPI plug-in; it links no MPI library.
vorn_cudaq_plugin(nvqir-VornMPI FP64 backend/VornMPI.cpp backend/exports-mpi.map "" "${_cudaq_lib}" "$ORIGIN")

# libnvqir-VornGPU: the GPU simulator plug-in on cuStateVec and the CUDA
# runtime, both from their Python wheels beside the CUDA-Q package. It finds
# them at run time relative to where it is installed (site-packages/lib).
# The runtime is CUDA 12's (nvidia-cuda-runtime-cu12: nvidia/cuda_runtime,
# libcudart.so.12) beside cuda-quantum-cu12, CUDA 13's (nvidia-cuda-runtime
# 13: nvidia/cu13, libcudart.so.13) beside cuda-quantum-cu13.
set(VORN_CUDA_MAJOR 12)
set(_cudart_rel nvidia/cuda_runtime)
if(_cudaq_metadata MATCHES "cuda_quantum_cu13")
  set(VORN_CUDA_MAJOR 13)
  set(_cudart_rel nvidia/cu13)
endif()
set(VORN_CUDA_MAJOR ${VORN_CUDA_MAJOR} CACHE INTERNAL "CUDA major release of the runtime the GPU plug-in links")
set(_cusv_root ${VORN_CUDAQ_ROOT}/cuquantum)
set(_cudart_root ${VORN_CUDAQ_ROOT}/${_cudart_rel})
set(_cudart_so libcudart.so.${VORN_CUDA_MAJOR})
if(EXISTS ${_cusv_root}/include/custatevec.h AND EXISTS ${_cusv_root}/lib/libcustatevec.so.1
   AND EXISTS ${_cudart_root}/include/cuda_runtime_api.h AND EXISTS ${_cudart_root}/lib/${_cudart_so})
  set(VORN_GPU_INCLUDE_DIRS ${_cusv_root}/include ${_cudart_root}/include)
  add_library(vorn_gpu_platform INTERFACE)
  target_include_directories(vorn_gpu_platform SYSTEM INTERFACE ${VORN_GPU_INCLUDE_DIRS})
  target_compile_definitions(vorn_gpu_platform INTERFACE VORN_WITH_GPU)
  # cuStateVec is opened at run time (backend/VornGPULibraries.h): it needs
  # cuBLAS, and its absence must get a message rather than a plug-in that
  # does not load.
  target_link_libraries(vorn_gpu_platform INTERFACE ${_cudart_root}/lib/${_cudart_so} ${CMAKE_DL_LIBS})

  set(_gpu_build_rpath "${_cudaq_lib};${_cusv_root}/lib;${_cudart_root}/lib")
  set(_gpu_install_rpath "$ORIGIN:$ORIGIN/../cuquantum/lib:$ORIGIN/../${_cudart_rel}/lib")
  vorn_cudaq_plugin(nvqir-VornGPU FP64 backend/VornGPU.cpp backend/exports-gpu.map targets/vorn-gpu.yml
    "${_gpu_build_rpath}" "${_gpu_install_rpath}" vorn_gpu_platform)
  # option="fp32" of target vorn-gpu: the same simulator on complex floats.
  vorn_cudaq_plugin(nvqir-VornGPU-fp32 FP32 backend/VornGPUFp32.cpp backend/exports-gpu-fp32.map ""
    "${_gpu_build_rpath}" "${_gpu_install_rpath}" vorn_gpu_platform)
  # The GPU plug-ins carry none of the CPU engine's code.
  target_compile_definitions(nvqir-VornGPU PRIVATE VORN_GPU_ONLY)
  target_compile_definitions(nvqir-VornGPU-fp32 PRIVATE VORN_GPU_ONLY)
else()
  message(STATUS "cuStateVec or the CUDA runtime wheel not found beside CUDA-Q: libnvqir-VornGPU is not built")
endif()
