// Faults planted in device work, caught as compute-sanitizer would catch them on a GPU:
// each gives its report line on stderr and its status, and an illegal access breaks the
// context for every later call. The kernels are the product's own (fill, cast), launched
// from the shipped PTX with arguments that run off their allocations.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "simulated_device.h"

namespace {

class Memcheck : public SimulatedDevice {
 protected:
  void SetUp() override {
    SimulatedDevice::SetUp();
    ASSERT_EQ(cuModuleLoad(&module_, QSIM_SHIPPED_PTX), 0);
    ASSERT_EQ(cuModuleGetFunction(&fill_, module_, "quillmere_fill_f64"), 0);
    ASSERT_EQ(cuModuleGetFunction(&cast_, module_, "quillmere_cast_f64_f32"), 0);
  }
  void TearDown() override {
    qsim_reset();  // mends a context a test broke, so the module and memory can go
    EXPECT_EQ(cuModuleUnload(module_), 0);
    SimulatedDevice::TearDown();
  }

  // quillmere_fill_f64(out, value, n) over one block of `threads`.
  int fill(CUdeviceptr out, double value, unsigned long long n, unsigned threads = 64) {
    void* params[] = {&out, &value, &n};
    return cuLaunchKernel(fill_, 1, 1, 1, threads, 1, 1, 0, nullptr, params, nullptr);
  }
  // quillmere_cast_f64_f32(source, target, n): reads n doubles, writes n floats.
  int cast(CUdeviceptr source, CUdeviceptr target, unsigned long long n) {
    void* params[] = {&source, &target, &n};
    return cuLaunchKernel(cast_, 1, 1, 1, 64, 1, 1, 0, nullptr, params, nullptr);
  }
  static int sticky() {
    int status = 0;
    qsim_sticky_error(&status);
    return status;
  }

  CUmodule module_ = nullptr;
  CUfunction fill_ = nullptr, cast_ = nullptr;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string hex(CUdeviceptr p) {
  char s[32];
  std::snprintf(s, sizeof s, "0x%llx", p);
  return s;
}

// Kernels that store or load just outside their allocation: past the end through the
// alignment slack (canary) or into the guard page, before the start, and into freed memory.
TEST_F(Memcheck, KernelAccessesOutsideTheirAllocationBreakTheContext) {
  struct Case {
    const char* what;
    size_t doubles;        // allocation size
    long long offset;      // where the kernel's pointer starts, in bytes from the allocation
    unsigned long long n;  // elements the kernel touches
    bool read;             // through the cast kernel's source instead of fill's output
    bool freed;            // the allocation is freed before the launch
    std::vector<std::string> report;  // parts of the stderr line (%s: the allocation)
  } cases[] = {
      {"one element past the end, into the alignment slack", 10, 0, 11, false, false,
       {"kernel 'quillmere_fill_f64'", "block and thread unknown", "illegal write",
        "0 bytes past the end of allocation %s of 80 bytes"}},
      {"one element past the end, into the guard page", 32, 0, 33, false, false,
       {"kernel 'quillmere_fill_f64', block (0,0,0), thread (32,0,0)", "illegal write",
        "0 bytes past the end of allocation %s of 256 bytes"}},
      {"a read one element past the end", 32, 0, 33, true, false,
       {"kernel 'quillmere_cast_f64_f32', block (0,0,0), thread (32,0,0)", "illegal read",
        "0 bytes past the end of allocation %s of 256 bytes"}},
      {"one element before the start, in the allocation's first page", 10, -8, 1, false, false,
       {"thread (0,0,0)", "illegal write", "8 bytes before the start of allocation %s of 80 bytes"}},
      {"one element before a page-aligned start", 512, -8, 1, false, false,
       {"thread (0,0,0)", "illegal write", "8 bytes before the start of allocation %s of 4096 bytes"}},
      {"a freed allocation", 10, 0, 1, false, true,
       {"thread (0,0,0)", "illegal write", "in freed allocation %s of 80 bytes"}},
      {"a freed allocation whose pages were kept for the next large one", 1 << 18, 4096, 1, false, true,
       {"thread (0,0,0)", "illegal write", "in freed allocation %s of 2097152 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CUdeviceptr p = 0, floats = 0;
    ASSERT_EQ(cuMemAlloc_v2(&p, c.doubles * sizeof(double)), 0);
    ASSERT_EQ(cuMemAlloc_v2(&floats, 64 * sizeof(float)), 0);
    if (c.freed) ASSERT_EQ(cuMemFree_v2(p), 0);
    const CUdeviceptr target = p + c.offset;
    testing::internal::CaptureStderr();
    // On a GPU the launch is accepted and the fault surfaces at the next synchronisation.
    EXPECT_EQ(c.read ? cast(target, floats, c.n) : fill(target, 1.0, c.n), 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cuCtxSynchronize(), 700);
    EXPECT_TRUE(contains(errors, "qsim: memcheck: ")) << errors;
    for (std::string part : c.report) {
      const size_t at = part.find("%s");
      if (at != std::string::npos) part.replace(at, 2, hex(p));
      EXPECT_TRUE(contains(errors, part)) << "missing \"" << part << "\" in " << errors;
    }
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    // Sticky: every later call in the context fails the same way.
    CUdeviceptr more;
    EXPECT_EQ(cuMemAlloc_v2(&more, 8), 700);
    EXPECT_EQ(fill(floats, 0.0, 1), 700);
    EXPECT_EQ(cuCtxSynchronize(), 700);
    qsim_reset();
    ASSERT_EQ(cuCtxSynchronize(), 0);
    if (!c.freed) EXPECT_EQ(cuMemFree_v2(p), 0);
    EXPECT_EQ(cuMemFree_v2(floats), 0);
  }
}

// A read through a pointer computed from garbage lands outside every mapping, or at an
// address the processor does not accept at all (SIGBUS on some kernels): no page can be lent
// for it, so the thread ends there; the launch reports it and breaks the context as a GPU
// does, and the process goes on.
TEST_F(Memcheck, WildReadsOutsideDeviceMemoryEndTheThreadNotTheProcess) {
  struct Case {
    const char* what;
    CUdeviceptr source;
    std::string place;
  } cases[] = {
      {"an address that is not canonical", 0x8000000000001000ull, "illegal access at an address that is not canonical"},
      {"an unmapped address in the first page", 0x40ull, "illegal read at 0x40 (not device memory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CUdeviceptr floats = 0;
    ASSERT_EQ(cuMemAlloc_v2(&floats, 64 * sizeof(float)), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cast(c.source, floats, 1), 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cuCtxSynchronize(), 700);
    EXPECT_TRUE(contains(errors, "qsim: memcheck: kernel 'quillmere_cast_f64_f32', block (0,0,0), thread (0,0,0): " +
                                     c.place + ": CUDA_ERROR_ILLEGAL_ADDRESS"))
        << errors;
    EXPECT_EQ(sticky(), 700);
    qsim_reset();
    ASSERT_EQ(cuCtxSynchronize(), 0);
    EXPECT_EQ(cuMemFree_v2(floats), 0);
  }
}

// Every opened allocation is a memory map of its own, and the process may have only so
// many: past what vm.max_map_count leaves, an allocation is refused as out of memory (once
// said on stderr), not left to fail an mprotect later and abort the process. Freeing makes
// room again.
TEST_F(Memcheck, TensOfThousandsOfLiveAllocationsRunOutOfMemoryNotOfMaps) {
  std::vector<CUdeviceptr> live;
  testing::internal::CaptureStderr();
  int status = 0;
  while (live.size() < 200000) {
    CUdeviceptr p = 0;
    status = cuMemAlloc_v2(&p, 8);
    if (status != 0) break;
    live.push_back(p);
    // opened by a kernel, so that each is a mapping of its own
    ASSERT_EQ(fill(p, 1.0, 1, 1), 0);
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 2);
  EXPECT_GT(live.size(), 10000u);
  EXPECT_TRUE(contains(errors, "allocations are live, the most this process's memory maps allow")) << errors;
  for (CUdeviceptr p : live) ASSERT_EQ(cuMemFree_v2(p), 0);
  CUdeviceptr p = 0;
  ASSERT_EQ(cuMemAlloc_v2(&p, 8), 0);
  EXPECT_EQ(fill(p, 2.0, 1, 1), 0);
  EXPECT_EQ(cuCtxSynchronize(), 0);
  EXPECT_EQ(cuMemFree_v2(p), 0);
}

TEST_F(Memcheck, LegalKernelsLeaveTheContextWorking) {
  // Exactly the allocation, an odd size whose slack must stay untouched, and two arguments
  // in one allocation.
  DeviceArray<double> ten(10), whole(32);
  ASSERT_EQ(fill(ten.address(), 2.5, 10), 0);
  ASSERT_EQ(fill(whole.address(), -1.0, 32), 0);
  ASSERT_EQ(cast(whole.address(), whole.address() + 16 * sizeof(double), 8), 0);
  EXPECT_EQ(cuCtxSynchronize(), 0);
  EXPECT_EQ(sticky(), 0);
  EXPECT_EQ(ten.download(), std::vector<double>(10, 2.5));
}

TEST_F(Memcheck, FreshMemoryIsPoisonAndFreedMemoryIsNotReusedAtOnce) {
  CUdeviceptr p;
  ASSERT_EQ(cuMemAlloc_v2(&p, 100), 0);
  std::vector<unsigned char> bytes(100, 0);
  ASSERT_EQ(cuMemcpyDtoH_v2(bytes.data(), p, 100), 0);
  EXPECT_EQ(bytes, std::vector<unsigned char>(100, 0xFF)) << "all-ones: NaN doubles, -1 integers";
  ASSERT_EQ(cuMemFree_v2(p), 0);
  // The freed range is quarantined: the next allocations of the same size land elsewhere.
  std::vector<CUdeviceptr> next(8);
  for (CUdeviceptr& q : next) {
    ASSERT_EQ(cuMemAlloc_v2(&q, 100), 0);
    EXPECT_NE(q, p);
  }
  for (CUdeviceptr q : next) ASSERT_EQ(cuMemFree_v2(q), 0);
}

// Large freed ranges hand their pages on to the next large allocation: what the old one
// held must not show through.
TEST_F(Memcheck, LargeFreshMemoryIsPoisonOnPagesAFreedAllocationHeld) {
  const size_t bytes = 3u << 20;
  std::vector<unsigned char> ones(bytes, 0x01), seen(bytes, 0);
  CUdeviceptr first, second;
  ASSERT_EQ(cuMemAlloc_v2(&first, bytes), 0);
  ASSERT_EQ(cuMemcpyHtoD_v2(first, ones.data(), bytes), 0);
  ASSERT_EQ(cuMemFree_v2(first), 0);
  ASSERT_EQ(cuMemAlloc_v2(&second, bytes - 100), 0);
  EXPECT_NE(second, first);
  ASSERT_EQ(cuMemcpyDtoH_v2(seen.data(), second, bytes - 100), 0);
  seen.resize(bytes - 100);
  EXPECT_EQ(seen, std::vector<unsigned char>(bytes - 100, 0xFF));
  ASSERT_EQ(cuMemFree_v2(second), 0);
}

TEST_F(Memcheck, CopyPastTheEndIsRefusedAndSaysWhere) {
  DeviceArray<double> x(10);
  std::vector<double> host(11, 1.0);
  testing::internal::CaptureStderr();
  // The driver checks synchronous copies against its allocations: invalid value, and the
  // context keeps working.
  EXPECT_EQ(cuMemcpyHtoD_v2(x.address(), host.data(), 11 * sizeof(double)), 1);
  EXPECT_EQ(cuMemcpyDtoH_v2(host.data(), x.address() + 8, 10 * sizeof(double)), 1);
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::string where = "0 bytes past the end of allocation " + hex(x.address()) + " of 80 bytes";
  EXPECT_TRUE(contains(errors, "qsim: memcheck: cuMemcpyHtoD_v2: destination " + hex(x.address()) +
                                   " + 88 bytes: first byte outside is " + hex(x.address() + 80) +
                                   " (" + where + ")"))
      << errors;
  EXPECT_TRUE(contains(errors, "qsim: memcheck: cuMemcpyDtoH_v2: source")) << errors;
  EXPECT_EQ(sticky(), 0);
  EXPECT_EQ(cuCtxSynchronize(), 0);
}

TEST_F(Memcheck, CublasWithATooSmallBufferBreaksTheContext) {
  cublasHandle_t handle;
  ASSERT_EQ(cublasCreate_v2(&handle), 0);
  DeviceArray<double> a(std::vector<double>(4, 1.0)), b(std::vector<double>(4, 1.0));
  DeviceArray<double> small_c(3), c(4);
  const double one = 1, zero = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cublasDgemm_v2(handle, 0, 0, 2, 2, 2, &one, a.get(), 2, b.get(), 2, &zero, small_c.get(), 2), 13);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(contains(errors, "qsim: memcheck: cublasDgemm_v2: matrix C at " + hex(small_c.address()) +
                                   " + 32 bytes: first byte outside is " + hex(small_c.address() + 24) +
                                   " (0 bytes past the end of allocation " + hex(small_c.address()) +
                                   " of 24 bytes)"))
      << errors;
  EXPECT_EQ(cuCtxSynchronize(), 700);
  EXPECT_EQ(cublasDgemm_v2(handle, 0, 0, 2, 2, 2, &one, a.get(), 2, b.get(), 2, &zero, c.get(), 2), 13)
      << "a broken context runs no more work";
  qsim_reset();
  EXPECT_EQ(cublasDestroy_v2(handle), 0);
}

class StrictInitcheck : public Memcheck {
 protected:
  void SetUp() override {
    Memcheck::SetUp();
    int on = 1;
    qsim_set_initcheck(&on);
  }
  void TearDown() override {
    int off = 0;
    qsim_set_initcheck(&off);
    Memcheck::TearDown();
  }
};

TEST_F(StrictInitcheck, KernelReadOfNeverWrittenMemoryIsReported) {
  DeviceArray<double> x(10);
  DeviceArray<float> y(10);
  // Half of x written: a kernel reading only that half is fine, and what it stores counts
  // as written, so it can be read back and read again by the next kernel.
  const std::vector<double> half = {1, 2, 3, 4, 5};
  ASSERT_EQ(cuMemcpyHtoD_v2(x.address(), half.data(), 5 * sizeof(double)), 0);
  ASSERT_EQ(cast(x.address(), y.address(), 5), 0);
  ASSERT_EQ(cuCtxSynchronize(), 0);
  std::vector<float> back(5);
  ASSERT_EQ(cuMemcpyDtoH_v2(back.data(), y.address(), 5 * sizeof(float)), 0);
  EXPECT_EQ(back, (std::vector<float>{1, 2, 3, 4, 5}));

  // All ten: elements 5..9 of x were never written since allocation.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cast(x.address(), y.address(), 10), 0);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cuCtxSynchronize(), 700);
  EXPECT_TRUE(contains(errors, "qsim: initcheck: kernel 'quillmere_cast_f64_f32' read device memory "
                               "that nothing wrote")) << errors;
  EXPECT_TRUE(contains(errors, hex(x.address() + 40) + " (inside allocation " + hex(x.address()))) << errors;
  EXPECT_TRUE(contains(errors, "the value stored at " + hex(y.address() + 20))) << errors;
  qsim_reset();  // so the arrays can be freed
}

TEST_F(StrictInitcheck, KernelStoresCountAsWrites) {
  DeviceArray<double> x(10);
  DeviceArray<float> y(10);
  ASSERT_EQ(fill(x.address(), 0.5, 10), 0);  // x written by a kernel only
  ASSERT_EQ(cast(x.address(), y.address(), 10), 0);
  EXPECT_EQ(cuCtxSynchronize(), 0);
  std::vector<float> back(10);
  ASSERT_EQ(cuMemcpyDtoH_v2(back.data(), y.address(), 10 * sizeof(float)), 0);
  EXPECT_EQ(back, std::vector<float>(10, 0.5f));
  EXPECT_EQ(sticky(), 0);
}

TEST_F(StrictInitcheck, CublasReadOfNeverWrittenMatrixIsReported) {
  cublasHandle_t handle;
  ASSERT_EQ(cublasCreate_v2(&handle), 0);
  DeviceArray<double> a(std::vector<double>(4, 1.0)), b(4), c(4);
  const double one = 1, zero = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cublasDgemm_v2(handle, 0, 0, 2, 2, 2, &one, a.get(), 2, b.get(), 2, &zero, c.get(), 2), 13);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(contains(errors, "qsim: initcheck: cublasDgemm_v2: matrix B reads " + hex(b.address()))) << errors;
  EXPECT_EQ(cuCtxSynchronize(), 700);
  qsim_reset();  // so the arrays can be freed
  EXPECT_EQ(cublasDestroy_v2(handle), 0);
}

}  // namespace
