// The grid of a 1-D launch is ceil(n / 256) blocks, which must fit in 32 bits: the largest
// n accepted is 2^40 - 256. Such counts cannot be allocated, so R never reaches this edge.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/driver_api.h"
#include "runtime/kernel_module.h"

namespace {

class LaunchLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLMERE_CUDA_DRIVER_PATH", QSIM_DRIVER, 1);
    std::string message;
    ASSERT_TRUE(load_driver(message)) << message;
  }
};

TEST_F(LaunchLimit, BlockCountMustFitIn32Bits) {
  const uint64_t largest = (uint64_t{1} << 40) - 256;
  // A null function reaches the driver, which refuses it: the size itself was accepted.
  EXPECT_EQ(launch_kernel(nullptr, largest, nullptr), 400);
  try {
    launch_kernel(nullptr, largest + 1, nullptr);
    FAIL() << "a launch of 2^32 blocks was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Native CUDA kernel launch is too large.");
  }
}

}  // namespace
