// One-past-the-end reads that land in an allocation's alignment slack: invisible to the page
// protection (the slack shares the allocation's last page) and to the canary (a read leaves
// it intact), so the product's own kernels read them unseen at lengths such as 5,000 or
// 2,049 values. Under the global checks every kernel access is checked against the
// requested size, and such a read breaks the context with a memcheck line, as on a GPU under
// compute-sanitizer; the pointers cuMemAlloc gives stay 256-byte aligned.
#include <cstdio>
#include <string>
#include <vector>

#include "simulated_device.h"

namespace {

void set_check(const char* name, bool on) {
  char* n = const_cast<char*>(name);
  int value = on ? 1 : 0, known = 0;
  qsim_set_check(&n, &value, &known);
  ASSERT_EQ(known, 1) << name;
}

class ExactBounds : public SimulatedDevice {
 protected:
  void SetUp() override {
    SimulatedDevice::SetUp();
    ASSERT_EQ(cuModuleLoad(&module_, QSIM_SHIPPED_PTX), 0);
    ASSERT_EQ(cuModuleGetFunction(&cast_, module_, "quillmere_cast_f64_f32"), 0);
  }
  void TearDown() override {
    set_check("global", false);
    qsim_reset();
    EXPECT_EQ(cuModuleUnload(module_), 0);
    SimulatedDevice::TearDown();
  }
  // quillmere_cast_f64_f32(source, target, n): reads n doubles, writes n floats, a thread
  // each.
  int cast(CUdeviceptr source, CUdeviceptr target, unsigned long long n) {
    void* params[] = {&source, &target, &n};
    return cuLaunchKernel(cast_, static_cast<unsigned>((n + 255) / 256), 1, 1, 256, 1, 1, 0, nullptr, params, nullptr);
  }

  CUmodule module_ = nullptr;
  CUfunction cast_ = nullptr;
};

TEST_F(ExactBounds, OnePastTheEndReadsInTheSlackBreakTheContextUnderTheGlobalChecks) {
  for (unsigned long long n : {5000ull, 7000ull, 2049ull, 4097ull}) {
    SCOPED_TRACE(n);
    DeviceArray<double> source(std::vector<double>(n, 1.5));
    DeviceArray<float> target(n + 1);
    ASSERT_EQ(source.address() % 256, 0u);

    // Without the checks the read lands in the slack and nothing notices.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cast(source.address(), target.address(), n + 1), 0);
    EXPECT_EQ(cuCtxSynchronize(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    set_check("global", true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cast(source.address(), target.address(), n), 0);  // exactly the allocation
    EXPECT_EQ(cuCtxSynchronize(), 0);
    EXPECT_EQ(cast(source.address(), target.address(), n + 1), 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cuCtxSynchronize(), 700);
    char place[160];
    std::snprintf(place, sizeof place, "illegal read at 0x%llx (0 bytes past the end of allocation 0x%llx of %llu bytes)",
                  source.address() + n * sizeof(double), source.address(), n * sizeof(double));
    EXPECT_NE(errors.find("qsim: memcheck: kernel 'quillmere_cast_f64_f32', block ("), std::string::npos) << errors;
    EXPECT_NE(errors.find(place), std::string::npos) << place << "\n" << errors;
    EXPECT_NE(errors.find("CUDA_ERROR_ILLEGAL_ADDRESS"), std::string::npos) << errors;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
    CUdeviceptr more = 0;
    EXPECT_EQ(cuMemAlloc_v2(&more, 8), 700) << "the context stays broken";
    qsim_reset();
    set_check("global", false);
  }
}

}  // namespace
