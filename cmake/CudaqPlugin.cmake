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

add_library(nvqir-Vorn SHARED
  backend/VornCPU.cpp)
set_target_properties(nvqir-Vorn PROPERTIES
  OUTPUT_NAME nvqir-Vorn
  BUILD_RPATH "${_cudaq_lib}"
  INSTALL_RPATH "$ORIGIN")
target_include_directories(nvqir-Vorn SYSTEM PRIVATE ${VORN_CUDAQ_ROOT}/include)
target_compile_definitions(nvqir-Vorn PRIVATE CUDAQ_SIMULATION_SCALAR_FP64)
target_link_libraries(nvqir-Vorn PRIVATE vorn_core vorn_warnings
  ${_cudaq_lib}/libcudaq-common.so ${_cudaq_lib}/libcudaq-operator.so ${_cudaq_lib}/libcudaq.so ${_cudaq_lib}/libnvqir.so)
# Export the entry point and nothing else.
target_link_options(nvqir-Vorn PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/backend/exports.map -Wl,--no-undefined)

install(TARGETS nvqir-Vorn LIBRARY DESTINATION ${_cudaq_lib})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/targets/vorn.yml DESTINATION ${VORN_CUDAQ_ROOT}/targets)
