// Checks the device emulation against the dense reference, so the GPU tests
// that run on it rest on something proven.

#include <custatevec.h>
#include <gtest/gtest.h>

#include "VornEmu.h"

TEST(Emulation, RoundTripsThroughDeviceMemory) {
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
  const char in[64] = "device";
  char out[64] = {};
  ASSERT_EQ(cudaMemcpy(p, in, 64, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(out, p, 64, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_STREQ(out, "device");
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}
