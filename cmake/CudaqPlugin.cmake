# libnvqir-Vorn: the CPU simulator plug-in, built against the CUDA-Q host
# found in VORN_CUDAQ_ROOT and installed where that host looks for it.
set(_cudaq_lib ${VORN_CUDAQ_ROOT}/lib)
foreach(_l cudaq-common cudaq-operator cudaq nvqir)
  if(NOT EXISTS ${_cudaq_lib}/lib${_l}.so)
    message(FATAL_ERROR "CUDA-Q library lib${_l}.so not found in ${_cudaq_lib}")
  endif()
endforeach()
if(NOT EXISTS ${VORN_CUDAQ_ROOT}/include/nvqir/CircuitSimulator.h)
  message(FATAL_ERROR "nvqir/CircuitSimulator.h not found in ${VORN_CUDAQ_ROOT}/include")
endif()

# One plug-in library: `source` linked against the CUDA-Q host and `libs`,
# exporting only what `exports_map` lists, installed with its target file.
function(vorn_cudaq_plugin name source exports_map target_yml build_rpath install_rpath)
  add_library(${name} SHARED ${source})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${name}
    BUILD_RPATH "${build_rpath}"
    INSTALL_RPATH "${install_rpath}")
  target_include_directories(${name} SYSTEM PRIVATE ${VORN_CUDAQ_ROOT}/include)
  target_compile_definitions(${name} PRIVATE CUDAQ_SIMULATION_SCALAR_FP64)
  target_link_libraries(${name} PRIVATE vorn_core vorn_warnings ${ARGN}
    ${_cudaq_lib}/libcudaq-common.so ${_cudaq_lib}/libcudaq-operator.so ${_cudaq_lib}/libcudaq.so ${_cudaq_lib}/libnvqir.so)
  # Export the entry point and nothing else.
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/${exports_map} -Wl,--no-undefined)

  install(TARGETS ${name} LIBRARY DESTINATION ${_cudaq_lib})
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${target_yml} DESTINATION ${VORN_CUDAQ_ROOT}/targets)
endfunction()

vorn_cudaq_plugin(nvqir-Vorn backend/VornCPU.cpp backend/exports.map targets/vorn.yml "${_cudaq_lib}" "$ORIGIN")

# libnvqir-VornGPU: the GPU simulator plug-in on cuStateVec and the CUDA
# runtime, both from their Python wheels beside the CUDA-Q package. It finds
# them at run time relative to where it is installed (site-packages/lib).
set(_cusv_root ${VORN_CUDAQ_ROOT}/cuquantum)
set(_cudart_root ${VORN_CUDAQ_ROOT}/nvidia/cuda_runtime)
if(EXISTS ${_cusv_root}/include/custatevec.h AND EXISTS ${_cusv_root}/lib/libcustatevec.so.1
   AND EXISTS ${_cudart_root}/include/cuda_runtime_api.h AND EXISTS ${_cudart_root}/lib/libcudart.so.12)
  set(VORN_GPU_INCLUDE_DIRS ${_cusv_root}/include ${_cudart_root}/include)
  add_library(vorn_gpu_platform INTERFACE)
  target_include_directories(vorn_gpu_platform SYSTEM INTERFACE ${VORN_GPU_INCLUDE_DIRS})
  target_compile_definitions(vorn_gpu_platform INTERFACE VORN_WITH_GPU)
  target_link_libraries(vorn_gpu_platform INTERFACE ${_cusv_root}/lib/libcustatevec.so.1
    ${_cudart_root}/lib/libcudart.so.12)
  # libcustatevec.so.1 needs cuBLAS, which the link need not resolve.
  target_link_options(vorn_gpu_platform INTERFACE -Wl,--allow-shlib-undefined)

  vorn_cudaq_plugin(nvqir-VornGPU backend/VornGPU.cpp backend/exports-gpu.map targets/vorn-gpu.yml
    "${_cudaq_lib};${_cusv_root}/lib;${_cudart_root}/lib"
    "$ORIGIN:$ORIGIN/../cuquantum/lib:$ORIGIN/../nvidia/cuda_runtime/lib"
    vorn_gpu_platform)
else()
  message(STATUS "cuStateVec or the CUDA runtime wheel not found beside CUDA-Q: libnvqir-VornGPU is not built")
endif()
