// What the driver reports about itself: status texts, the device's properties, and
// the statuses of module and launch calls that reach no kernel.
#include <cstring>
#include <string>

#include "simulated_device.h"

namespace {

using Driver = SimulatedDevice;

TEST_F(Driver, StatusNamesAndDescriptionsAreNvidias) {
  struct Text {
    int code;
    const char* name;
    const char* description;
  } texts[] = {
      // A few of NVIDIA's documented statuses, written out independently of the table.
      {0, "CUDA_SUCCESS", "no error"},
      {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
      {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION",
       "the provided PTX was compiled with an unsupported toolchain."},
      {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
      {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
      {710, "CUDA_ERROR_ASSERT", "device-side assert triggered"},
      {716, "CUDA_ERROR_MISALIGNED_ADDRESS", "misaligned address"},
      {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
      {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
  };
  for (const Text& t : texts) {
    const char* name = nullptr;
    const char* description = nullptr;
    ASSERT_EQ(cuGetErrorName(t.code, &name), 0) << t.code;
    ASSERT_EQ(cuGetErrorString(t.code, &description), 0) << t.code;
    EXPECT_STREQ(name, t.name);
    EXPECT_STREQ(description, t.description);
  }
  for (int unknown : {-1, 42, 998, 100000}) {
    const char* out = "untouched";
    EXPECT_EQ(cuGetErrorName(unknown, &out), 1);
    EXPECT_EQ(out, nullptr);
    out = "untouched";
    EXPECT_EQ(cuGetErrorString(unknown, &out), 1);
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(Driver, DeviceFollowsTheConfiguredBoard) {
  int version = 0, count = 0, value = 0;
  CUdevice device = -1;
  EXPECT_EQ(cuDriverGetVersion(&version), 0);
  EXPECT_EQ(version, 12000);
  EXPECT_EQ(cuDeviceGetCount(&count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cuDeviceGet(&device, 0), 0);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(cuDeviceGet(&device, 1), 101);
  EXPECT_EQ(cuDeviceGet(&device, -1), 101);
  struct {
    int attribute, value;
  } attributes[] = {{75, 8}, {76, 0}, {1, 1024}, {16, 16}, {10, 32}, {50, 1}};
  for (auto a : attributes) {
    EXPECT_EQ(cuDeviceGetAttribute(&value, a.attribute, 0), 0) << a.attribute;
    EXPECT_EQ(value, a.value) << a.attribute;
  }
  EXPECT_EQ(cuDeviceGetAttribute(&value, 75, 1), 101);
  EXPECT_EQ(cuDeviceGetAttribute(&value, 0, 0), 1);

  int devices = 3, major = 6;
  double memory = 1e9;
  qsim_set_device(&devices, &major, &memory);
  EXPECT_EQ(cuDeviceGetCount(&count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(cuDeviceGetAttribute(&value, 75, 2), 0);
  EXPECT_EQ(value, 6);
  EXPECT_EQ(cuDeviceGet(&device, 3), 101);
  size_t free_bytes, total_bytes;
  EXPECT_EQ(cuMemGetInfo_v2(&free_bytes, &total_bytes), 0);
  EXPECT_EQ(total_bytes, 1000000000u);
}

TEST_F(Driver, NoDevicesIsForTheCallerToReport) {
  int devices = 0, major = 8, count = -1;
  double memory = 1e9;
  qsim_set_device(&devices, &major, &memory);
  EXPECT_EQ(cuInit(0), 0);
  EXPECT_EQ(cuDeviceGetCount(&count), 0);
  EXPECT_EQ(count, 0);
  CUdevice device;
  CUcontext ctx;
  EXPECT_EQ(cuDeviceGet(&device, 0), 101);
  EXPECT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), 101);
  cublasHandle_t blas;
  EXPECT_EQ(cublasCreate_v2(&blas), 1);
}

TEST_F(Driver, ModuleAndLaunchCallsCheckTheirHandles) {
  CUmodule module = nullptr;
  EXPECT_EQ(cuModuleLoad(&module, "/nonexistent/quillmere.ptx"), 301);
  CUfunction function = nullptr;
  int not_a_module;
  EXPECT_EQ(cuModuleGetFunction(&function, reinterpret_cast<CUmodule>(&not_a_module), "k"), 400);
  EXPECT_EQ(cuModuleUnload(reinterpret_cast<CUmodule>(&not_a_module)), 400);
  EXPECT_EQ(cuLaunchKernel(nullptr, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, nullptr), 400);
  char kernel[] = "k";
  char* name = kernel;
  int launched = -1;
  qsim_launches(&name, &launched);
  EXPECT_EQ(launched, 0);
}

}  // namespace
