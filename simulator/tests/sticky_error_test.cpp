// Errors that break a CUDA context, as the driver documents them: once one happens every
// later call that uses the context returns it, cuBLAS and cuSOLVER fail too, memory can no
// longer be freed, and only destroying the context (or qsim_reset, for tests) mends it.
#include <functional>
#include <string>
#include <vector>

#include "parameterless_kernel.h"
#include "simulated_device.h"

namespace {

using StickyErrors = SimulatedDevice;

CUresult launch(CUfunction f) { return cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, nullptr); }

int sticky() {
  int status = 0;
  qsim_sticky_error(&status);
  return status;
}

double live_bytes() {
  double bytes;
  int count;
  qsim_live(&bytes, &count);
  return bytes;
}

const int kBreaking[] = {700, 702, 710, 714, 715, 716, 717, 718, 719};

TEST_F(StickyErrors, EveryBreakingStatusFailsEveryLaterCallUntilReset) {
  CUmodule module;
  CUfunction f = parameterless_kernel(&module);
  cublasHandle_t blas = nullptr;
  cusolverDnHandle_t solver = nullptr;
  ASSERT_EQ(cublasCreate_v2(&blas), 0);
  ASSERT_EQ(cusolverDnCreate(&solver), 0);
  const double before = live_bytes();
  for (int code : kBreaking) {
    SCOPED_TRACE(code);
    DeviceArray<double> x(std::vector<double>{1, 2, 3, 4});
    CUdeviceptr spare = 0;
    ASSERT_EQ(cuMemAlloc_v2(&spare, 64), 0);
    int after = 0, status = code, deferred = 0;
    qsim_fail_launch(&after, &status, &deferred);
    EXPECT_EQ(launch(f), code);
    EXPECT_EQ(sticky(), code);

    double host[4] = {0, 0, 0, 0};
    double one = 1, zero = 0;
    size_t free_bytes, total_bytes;
    CUfunction again;
    CUdeviceptr p;
    const std::vector<std::pair<const char*, std::function<int()>>> context_calls = {
        {"cuMemAlloc_v2", [&] { return cuMemAlloc_v2(&p, 8); }},
        {"cuMemcpyHtoD_v2", [&] { return cuMemcpyHtoD_v2(x.address(), host, sizeof host); }},
        {"cuMemcpyDtoH_v2", [&] { return cuMemcpyDtoH_v2(host, x.address(), sizeof host); }},
        {"cuMemcpyDtoD_v2", [&] { return cuMemcpyDtoD_v2(x.address(), x.address(), 8); }},
        {"cuLaunchKernel", [&] { return launch(f); }},
        {"cuCtxSynchronize", [] { return cuCtxSynchronize(); }},
        {"cuMemGetInfo_v2", [&] { return cuMemGetInfo_v2(&free_bytes, &total_bytes); }},
        {"cuModuleGetFunction", [&] { return cuModuleGetFunction(&again, module, "qsim_test_kernel"); }},
    };
    for (int round = 0; round < 2; ++round) {
      for (const auto& call : context_calls) EXPECT_EQ(call.second(), code) << call.first << ", round " << round;
    }
    EXPECT_EQ(host[0], 0) << "no copy ran on the broken context";
    // The libraries on top fail as theirs do on a broken context.
    EXPECT_EQ(cublasDgemm_v2(blas, 0, 0, 2, 2, 2, &one, x.get(), 2, x.get(), 2, &zero, x.get(), 2), 13);
    cublasHandle_t second_blas = nullptr;
    cusolverDnHandle_t second_solver = nullptr;
    EXPECT_EQ(cublasCreate_v2(&second_blas), 1);
    EXPECT_EQ(cusolverDnCreate(&second_solver), 1);
    // Calls that do not use the context still answer.
    const char* name = nullptr;
    int count = 0;
    EXPECT_EQ(cuGetErrorName(code, &name), 0);
    EXPECT_NE(name, nullptr);
    EXPECT_EQ(cuDeviceGetCount(&count), 0);

    // A free on the broken context fails and the memory stays taken until the context goes.
    EXPECT_EQ(cuMemFree_v2(spare), code);
    EXPECT_EQ(live_bytes(), before + 32 + 64);
    qsim_reset();
    EXPECT_EQ(sticky(), 0);
    EXPECT_EQ(live_bytes(), before + 32) << "the refused free took effect with the context";
    EXPECT_EQ(cuCtxSynchronize(), 0);
    EXPECT_EQ(cuMemFree_v2(spare), 1) << "already gone";
    EXPECT_EQ(x.download(), (std::vector<double>{1, 2, 3, 4})) << "what is still held stays, for tests";
  }
  EXPECT_EQ(cublasDestroy_v2(blas), 0);
  EXPECT_EQ(cusolverDnDestroy(solver), 0);
  EXPECT_EQ(cuModuleUnload(module), 0);
}

// Wherever a breaking status is injected (a deferred launch, a copy, an allocation, a named
// entry point), it breaks the context; any other injected status fails its one call.
TEST_F(StickyErrors, InjectedStatusesBreakTheContextOnlyWhenTheDriverWould) {
  CUmodule module;
  CUfunction f = parameterless_kernel(&module);
  DeviceArray<double> x(std::vector<double>{1.5});
  double host = 0;
  struct Case {
    const char* what;
    int status;
    std::function<void(int)> arm;
    std::function<int()> call;
    int first;  // what the armed call returns
  };
  const Case cases[] = {
      {"deferred launch", 719, [](int s) { int a = 0, d = 1; qsim_fail_launch(&a, &s, &d); }, [&] { return launch(f); }, 0},
      {"deferred launch", 700, [](int s) { int a = 0, d = 1; qsim_fail_launch(&a, &s, &d); }, [&] { return launch(f); }, 0},
      {"copy", 700, [](int s) { int a = 0; qsim_fail_copy(&a, &s); },
       [&] { return cuMemcpyDtoH_v2(&host, x.address(), 8); }, 700},
      {"allocation", 719, [](int s) { int a = 0; qsim_fail_alloc(&a, &s); },
       [&] { CUdeviceptr p; return cuMemAlloc_v2(&p, 8); }, 719},
      {"named entry point", 700, [](int s) { char n[] = "cuCtxSynchronize"; char* p = n; qsim_fail_call(&p, &s); },
       [] { return cuCtxSynchronize(); }, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.status));
    c.arm(c.status);
    EXPECT_EQ(c.call(), c.first);
    EXPECT_EQ(cuCtxSynchronize(), c.status);
    EXPECT_EQ(cuMemcpyDtoH_v2(&host, x.address(), 8), c.status);
    EXPECT_EQ(launch(f), c.status);
    qsim_reset();
    EXPECT_EQ(cuCtxSynchronize(), 0);
  }

  // Statuses that do not break a context: reported once, then the context works.
  int after = 0, status = 999, deferred = 1;
  qsim_fail_launch(&after, &status, &deferred);
  EXPECT_EQ(launch(f), 0);
  EXPECT_EQ(cuCtxSynchronize(), 999);
  EXPECT_EQ(cuCtxSynchronize(), 0);
  status = 1;
  qsim_fail_copy(&after, &status);
  EXPECT_EQ(cuMemcpyDtoH_v2(&host, x.address(), 8), 1);
  EXPECT_EQ(cuMemcpyDtoH_v2(&host, x.address(), 8), 0);
  EXPECT_EQ(host, 1.5);
  EXPECT_EQ(sticky(), 0);
  EXPECT_EQ(cuModuleUnload(module), 0);
}

// Destroying the primary context, by a reset or by releasing its last reference, is what
// mends it on a real driver: its errors, memory and modules all go.
TEST_F(StickyErrors, DestroyingThePrimaryContextMendsItAndFreesEverything) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "cuDevicePrimaryCtxReset_v2" : "cuDevicePrimaryCtxRelease_v2");
    CUmodule module;
    CUfunction f = parameterless_kernel(&module);
    CUdeviceptr p = 0;
    ASSERT_EQ(cuMemAlloc_v2(&p, 100), 0);
    int after = 0, status = 719, deferred = 1;
    qsim_fail_launch(&after, &status, &deferred);
    ASSERT_EQ(launch(f), 0);
    EXPECT_EQ(cuCtxSynchronize(), 719);

    CUcontext ctx = nullptr;
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), 0);
    if (reset) {
      EXPECT_EQ(cuDevicePrimaryCtxReset_v2(0), 0);
    } else {
      // The fixture's reference and this one: the context lives until the second release.
      EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), 0);
      EXPECT_EQ(cuCtxSynchronize(), 719) << "one reference is left";
      EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), 0);
      EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), 201) << "nothing left to release";
    }
    EXPECT_EQ(sticky(), 0);
    EXPECT_EQ(live_bytes(), 0) << "the context's memory went with it";
    EXPECT_EQ(cuMemFree_v2(p), 1);
    EXPECT_EQ(launch(f), 400) << "and its modules";
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), 0);
    ASSERT_EQ(cuCtxSetCurrent(ctx), 0);
    EXPECT_EQ(cuCtxSynchronize(), 0);
    ASSERT_EQ(cuMemAlloc_v2(&p, 8), 0);
    EXPECT_EQ(cuMemFree_v2(p), 0);
  }
}

}  // namespace
