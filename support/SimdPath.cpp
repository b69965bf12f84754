/*
 * Decides whether dual-form kernels take their AVX-512 path. CpuHasAvx512 caches the CPU query
 * once; UseAvx512 reads VORN_SIMD on first use, and SetUseAvx512 overrides it. Both only enable
 * AVX-512 where the CPU has it.
 */
#include "support/SimdPath.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orbitra::simd {

namespace {

// -1 until read, then 0 or 1.
std::atomic<int>& State() {
  static std::atomic<int> state{-1};
  return state;
}

}  // namespace

bool CpuHasAvx512() {
  static const bool has =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return has;
}

bool UseAvx512() {
  int s = State().load(std::memory_order_relaxed);
  if (s < 0) {
    const char* v = std::getenv("VORN_SIMD");
    // Any value other than "avx2", invalid ones included, selects AVX-512 here.
    s = (v == nullptr || std::strcmp(v, "avx2") != 0) && CpuHasAvx512() ? 1 : 0;
    State().store(s, std::memory_order_relaxed);
  }
  return s == 1;
}

void SetUseAvx512(bool on) {
  State().store(on && CpuHasAvx512() ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace orbitra::simd
