// A process that has not called cuInit: the driver refuses all but its version and
// status texts, and cuBLAS and cuSOLVER cannot start. Its own executable, so that no
// earlier test has initialised the driver.
#include <gtest/gtest.h>

#include "simulated_api.h"

namespace {

TEST(BeforeInit, OnlyVersionAndTextsWorkUntilCuInit) {
  int value = 0;
  CUdevice device;
  CUcontext ctx = nullptr;
  CUdeviceptr p;
  CUmodule module;
  size_t f, t;
  EXPECT_EQ(cuDeviceGetCount(&value), 3);
  EXPECT_EQ(cuDeviceGet(&device, 0), 3);
  EXPECT_EQ(cuDeviceGetAttribute(&value, 75, 0), 3);
  EXPECT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), 3);
  EXPECT_EQ(cuCtxSetCurrent(nullptr), 3);
  EXPECT_EQ(cuMemAlloc_v2(&p, 8), 3);
  EXPECT_EQ(cuMemGetInfo_v2(&f, &t), 3);
  EXPECT_EQ(cuCtxSynchronize(), 3);
  EXPECT_EQ(cuModuleLoad(&module, "/nonexistent.ptx"), 3);
  cublasHandle_t blas;
  cusolverDnHandle_t solver;
  EXPECT_EQ(cublasCreate_v2(&blas), 1);
  EXPECT_EQ(cusolverDnCreate(&solver), 1);
  EXPECT_EQ(cuDriverGetVersion(&value), 0);
  const char* name = nullptr;
  EXPECT_EQ(cuGetErrorName(3, &name), 0);
  EXPECT_STREQ(name, "CUDA_ERROR_NOT_INITIALIZED");

  EXPECT_EQ(cuInit(1), 1) << "flags must be 0";
  ASSERT_EQ(cuInit(0), 0);
  EXPECT_EQ(cuMemAlloc_v2(&p, 8), 201) << "initialised, but no current context";
  EXPECT_EQ(cuModuleLoad(&module, "/nonexistent.ptx"), 201);
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), 0);
  ASSERT_EQ(cuCtxSetCurrent(ctx), 0);
  EXPECT_EQ(cuMemAlloc_v2(&p, 8), 0);
  EXPECT_EQ(cuMemFree_v2(p), 0);
}

}  // namespace
