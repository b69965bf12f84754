#pragma once

namespace orbitra::simd {

// True where the CPU has AVX-512 F, DQ and VL and the system saves their
// registers: what the AVX-512 kernels need.
bool CpuHasAvx512();

// Whether kernels built for both take their AVX-512 form. Until set, from
// VORN_SIMD ("avx2" turns it off) and the CPU; the simulator sets it from
// the same setting when it is made, refusing bad values there.
bool UseAvx512();

// On only where the CPU has it.
void SetUseAvx512(bool on);

}  // namespace orbitra::simd
