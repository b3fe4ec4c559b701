// The driver's module and launch calls over the kernel engine, seen through the
// control API's launch log.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "simulated_device.h"

namespace {

using KernelLaunch = SimulatedDevice;

// A module declaring the fill kernel exactly as the shipped PTX does; the body is never
// read, the simulator runs the kernel's host twin.
const char kFillModule[] = R"(.version 7.0
.target sm_60
.address_size 64

.visible .entry quillmere_fill_f64(
	.param .u64 quillmere_fill_f64_param_0,
	.param .f64 quillmere_fill_f64_param_1,
	.param .u64 quillmere_fill_f64_param_2
)
{
	ret;
}
)";

std::string write_module() {
  const std::string path = "/tmp/qsim_api_fill_" + std::to_string(getpid()) + ".ptx";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(kFillModule, f);
  std::fclose(f);
  return path;
}

TEST_F(KernelLaunch, AcceptedLaunchesRunAndAreLogged) {
  const std::string path = write_module();
  CUmodule module = nullptr;
  ASSERT_EQ(cuModuleLoad(&module, path.c_str()), 0);
  std::remove(path.c_str());
  CUfunction fill = nullptr;
  EXPECT_EQ(cuModuleGetFunction(&fill, module, "quillmere_fill_i32"), 500);
  ASSERT_EQ(cuModuleGetFunction(&fill, module, "quillmere_fill_f64"), 0);

  DeviceArray<double> out(std::vector<double>(100, 0.0));
  CUdeviceptr target = out.address();
  double value = 2.5;
  unsigned long long n = 90;
  void* params[] = {&target, &value, &n};
  ASSERT_EQ(cuLaunchKernel(fill, 2, 1, 1, 64, 1, 1, 0, nullptr, params, nullptr), 0);
  ASSERT_EQ(cuCtxSynchronize(), 0);
  std::vector<double> expected(100, 0.0);
  for (int i = 0; i < 90; ++i) expected[i] = 2.5;
  EXPECT_EQ(out.download(), expected);

  // A block larger than a GPU allows is refused at launch and not logged.
  EXPECT_EQ(cuLaunchKernel(fill, 1, 1, 1, 2048, 1, 1, 0, nullptr, params, nullptr), 1);
  char kernel[] = "quillmere_fill_f64";
  char* name = kernel;
  int launched = 0;
  qsim_launches(&name, &launched);
  EXPECT_EQ(launched, 1);
  int geometry[7];
  qsim_last_launch(geometry);
  EXPECT_EQ(std::vector<int>(geometry, geometry + 7), (std::vector<int>{2, 1, 1, 64, 1, 1, 0}));

  qsim_reset();
  qsim_launches(&name, &launched);
  EXPECT_EQ(launched, 0);
  EXPECT_EQ(cuModuleUnload(module), 0);
  EXPECT_EQ(cuModuleUnload(module), 400);
}

// The launch profile through the control API: every launch with its geometry and threads,
// the longest thread's share only while the profile is on, and none of it after a reset.
TEST_F(KernelLaunch, LaunchProfileRecordsThreadsAndTheLongestThreadsShare) {
  const std::string path = write_module();
  CUmodule module = nullptr;
  ASSERT_EQ(cuModuleLoad(&module, path.c_str()), 0);
  std::remove(path.c_str());
  CUfunction fill = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&fill, module, "quillmere_fill_f64"), 0);

  const unsigned blocks = 256, threads = 256;
  DeviceArray<double> out(std::vector<double>(blocks * threads, 0.0));
  CUdeviceptr target = out.address();
  double value = 1.5;
  unsigned long long n = blocks * threads;
  void* params[] = {&target, &value, &n};
  int off = 0, on = 1;
  qsim_set_profile(&off);
  ASSERT_EQ(cuLaunchKernel(fill, 3, 1, 1, 32, 1, 1, 0, nullptr, params, nullptr), 0);
  qsim_set_profile(&on);
  ASSERT_EQ(cuLaunchKernel(fill, blocks, 1, 1, threads, 1, 1, 0, nullptr, params, nullptr), 0);
  qsim_set_profile(&off);
  ASSERT_EQ(cuCtxSynchronize(), 0);

  int count = 0;
  qsim_launch_profile_size(&count);
  ASSERT_EQ(count, 2);
  int asked = 5;
  std::vector<char*> kernels(asked);
  std::vector<int> geometry(7 * asked);
  std::vector<double> run(asked), share(asked), seconds(asked);
  qsim_launch_profile(&asked, kernels.data(), geometry.data(), run.data(), share.data(), seconds.data());
  ASSERT_EQ(asked, 2);
  EXPECT_STREQ(kernels[0], "quillmere_fill_f64");
  EXPECT_EQ(std::vector<int>(geometry.begin(), geometry.begin() + 14),
            (std::vector<int>{3, 1, 1, 32, 1, 1, 0, 256, 1, 1, 256, 1, 1, 0}));
  EXPECT_EQ(run[0], 96.0);
  EXPECT_EQ(run[1], 65536.0);
  EXPECT_TRUE(std::isnan(share[0]));  // launched unprofiled
  // 65,536 threads writing one value each, a few nanoseconds apiece, so the longest is a
  // thread that took a page fault or an interrupt: a share, not the whole. How the share
  // tells skewed work from even work is the launch engine's test (thread_timing_test.cpp).
  EXPECT_GT(share[1], 0.0);
  EXPECT_LT(share[1], 0.5);
  EXPECT_GT(seconds[1], 0.0);

  qsim_reset();
  qsim_launch_profile_size(&count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cuModuleUnload(module), 0);
}

}  // namespace
