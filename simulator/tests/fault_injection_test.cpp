// Failures armed through the control API fire exactly once, on exactly the call chosen.
#include <functional>
#include <string>
#include <vector>

#include "parameterless_kernel.h"
#include "simulated_device.h"

namespace {

using FaultInjection = SimulatedDevice;

CUresult launch(CUfunction f) {
  return cuLaunchKernel(f, 2, 1, 1, 64, 1, 1, 0, nullptr, nullptr, nullptr);
}

TEST_F(FaultInjection, AllocationCountdownFailsOnlyTheChosenCall) {
  int after = 2, status = 2;
  qsim_fail_alloc(&after, &status);
  std::vector<CUresult> results;
  std::vector<CUdeviceptr> got;
  for (int i = 0; i < 4; ++i) {
    CUdeviceptr p = 0;
    results.push_back(cuMemAlloc_v2(&p, 64));
    if (results.back() == 0) got.push_back(p);
  }
  EXPECT_EQ(results, (std::vector<CUresult>{0, 0, 2, 0}));
  for (CUdeviceptr p : got) EXPECT_EQ(cuMemFree_v2(p), 0);
}

TEST_F(FaultInjection, CopyCountdownSpansAllCopyDirections) {
  DeviceArray<double> a(std::vector<double>{1, 2, 3});
  DeviceArray<double> b(3);
  double host[3] = {0, 0, 0};
  int after = 2, status = 999;
  qsim_fail_copy(&after, &status);
  EXPECT_EQ(cuMemcpyHtoD_v2(a.address(), host, sizeof host), 0);
  EXPECT_EQ(cuMemcpyDtoD_v2(b.address(), a.address(), sizeof host), 0);
  host[0] = 5;
  EXPECT_EQ(cuMemcpyDtoH_v2(host, b.address(), sizeof host), 999);
  EXPECT_EQ(host[0], 5) << "a failed copy moves nothing";
  EXPECT_EQ(cuMemcpyDtoH_v2(host, b.address(), sizeof host), 0);
  EXPECT_EQ(host[0], 0);
}

TEST_F(FaultInjection, LaunchFailsAtLaunchOrAtTheNextSynchronisation) {
  CUmodule module;
  CUfunction f = parameterless_kernel(&module);
  DeviceArray<double> x(std::vector<double>{1.5});
  char kernel[] = "qsim_test_kernel";
  char* name = kernel;

  int after = 0, status = 701, deferred = 0;
  qsim_fail_launch(&after, &status, &deferred);
  EXPECT_EQ(launch(f), 701);

  // Deferred: the launch looks fine, the next synchronising call reports, once (a status
  // that breaks the context would stay: sticky_error_test.cpp).
  for (bool through_copy : {true, false}) {
    SCOPED_TRACE(through_copy ? "device-to-host copy" : "cuCtxSynchronize");
    status = 999;
    deferred = 1;
    qsim_fail_launch(&after, &status, &deferred);
    EXPECT_EQ(launch(f), 0);
    double host = -1;
    if (through_copy) {
      EXPECT_EQ(cuMemcpyDtoH_v2(&host, x.address(), sizeof host), 999);
      EXPECT_EQ(host, -1) << "the failing synchronisation copies nothing";
    } else {
      EXPECT_EQ(cuCtxSynchronize(), 999);
    }
    EXPECT_EQ(cuCtxSynchronize(), 0);
    EXPECT_EQ(cuMemcpyDtoH_v2(&host, x.address(), sizeof host), 0);
    EXPECT_EQ(host, 1.5);
  }
  int launched = -1;
  qsim_launches(&name, &launched);
  EXPECT_EQ(launched, 0) << "a kernel that never ran is not in the log";
  EXPECT_EQ(cuModuleUnload(module), 0);
  EXPECT_EQ(launch(f), 400) << "functions die with their module";
}

TEST_F(FaultInjection, LaunchArgumentsAreCheckedBeforeTheArmedFault) {
  qsim::PtxModule ptx;
  ptx.entries.push_back(qsim::PtxEntry{"with_params", {{8, 8}}});
  CUmodule module = qsim::adopt_module(std::move(ptx));
  CUfunction f;
  ASSERT_EQ(cuModuleGetFunction(&f, module, "with_params"), 0);
  EXPECT_EQ(cuModuleGetFunction(&f, module, "absent"), 500);
  int after = 0, status = 999, deferred = 0;
  qsim_fail_launch(&after, &status, &deferred);
  void* extra[] = {nullptr};
  double arg = 0;
  void* params[] = {&arg};
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, params, extra), 1);
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr), 999)
      << "refused launches did not consume the armed fault";
  EXPECT_EQ(cuModuleUnload(module), 0);
}

TEST_F(FaultInjection, NamedEntryPointFailsOnceWithTheGivenStatus) {
  struct Case {
    const char* name;
    int status;
    std::function<int()> call;
    int normally;  // what the call returns when nothing is armed
  };
  CUcontext ctx;
  int count;
  size_t f, t;
  CUmodule module;
  cublasHandle_t blas = nullptr;
  cusolverDnHandle_t solver = nullptr;
  const Case cases[] = {
      {"cuInit", 999, [] { return cuInit(0); }, 0},
      {"cuDeviceGetCount", 100, [&] { return cuDeviceGetCount(&count); }, 0},
      {"cuDevicePrimaryCtxRetain", 2, [&] { return cuDevicePrimaryCtxRetain(&ctx, 0); }, 0},
      {"cuCtxSetCurrent", 201, [&] { return cuCtxSetCurrent(ctx); }, 0},
      {"cuMemGetInfo_v2", 999, [&] { return cuMemGetInfo_v2(&f, &t); }, 0},
      {"cuModuleLoad", 218, [&] { return cuModuleLoad(&module, "/nonexistent.ptx"); }, 301},
      {"cublasCreate_v2", 3, [&] { return cublasCreate_v2(&blas); }, 0},
      {"cusolverDnCreate", 2, [&] { return cusolverDnCreate(&solver); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* name = const_cast<char*>(c.name);
    int status = c.status;
    qsim_fail_call(&name, &status);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(c.call(), c.normally);
  }
  EXPECT_EQ(cublasDestroy_v2(blas), 0);
  EXPECT_EQ(cusolverDnDestroy(solver), 0);
}

TEST_F(FaultInjection, ResetDisarmsEverything) {
  CUmodule module;
  CUfunction f = parameterless_kernel(&module);
  int zero = 0, one = 1, status = 2;
  qsim_fail_alloc(&zero, &status);
  qsim_fail_copy(&zero, &status);
  char entry[] = "cuMemGetInfo_v2";
  char* name = entry;
  qsim_fail_call(&name, &status);
  qsim_fail_launch(&zero, &status, &one);
  ASSERT_EQ(launch(f), 0);  // leaves a pending asynchronous error
  qsim_reset();
  size_t fr, t;
  EXPECT_EQ(cuMemGetInfo_v2(&fr, &t), 0);
  EXPECT_EQ(cuCtxSynchronize(), 0);
  DeviceArray<int> x(std::vector<int>{7});  // alloc and copy both pass
  EXPECT_EQ(x.download(), std::vector<int>{7});
  EXPECT_EQ(cuModuleUnload(module), 0);
}

}  // namespace
