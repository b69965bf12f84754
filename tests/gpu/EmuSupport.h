#pragma once

// Test-side view of the device emulation: counters around a piece of work,
// and the state's amplitudes read without counting a copy.

#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "VornEmu.h"
#include "gates/ApplyParameters.h"
#include "impl/state/StateVector.h"
#include "reference/DenseReference.h"

namespace gpu_testing {

constexpr orbitra::Backend kGpu = orbitra::Backend::GPU;
using SV = orbitra::StateVector<double, kGpu>;
using AP = orbitra::ApplyParameters<double, kGpu>;
using cplx = std::complex<double>;

inline VornEmuCounters Counters() {
  VornEmuCounters c{};
  vornemu_counters(&c);
  return c;
}

// Resets the emulation before and after each test so faults never leak
// from one test into the next.
class EmuTest : public ::testing::Test {
 protected:
  void SetUp() override { vornemu_reset(); }
  void TearDown() override { vornemu_reset(); }
};

inline reference::State Peek(const SV& sv) {
  reference::State s(sv.dim_);
  if (sv.dim_ != 0) {
    EXPECT_EQ(vornemu_peek(s.data(), sv.d_state_, sv.dim_ * sizeof(std::complex<double>)), 0);
  }
  return s;
}

// Checks that f throws std::runtime_error whose text starts with `prefix`.
inline void ExpectError(const std::function<void()>& f, const std::string& prefix, const std::string& name = "") {
  try {
    f();
    ADD_FAILURE() << name << ": nothing raised, expected " << prefix;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << name << ": " << e.what();
  }
}

}  // namespace gpu_testing
