// The count of the driver's allocation calls and their modelled GPU cost: only calls that
// allocated or freed are charged, an allocation by its pages, and a reset starts afresh.
#include <cstdint>

#include "simulated_device.h"

namespace {

using MemoryCalls = SimulatedDevice;

struct Totals {
  int allocs = 0;
  int frees = 0;
  double seconds = 0;
};

Totals totals() {
  Totals t;
  qsim_memory_calls(&t.allocs, &t.frees, &t.seconds);
  return t;
}

TEST_F(MemoryCalls, SuccessfulCallsAreCountedWithTheirModelledCost) {
  const Totals start = totals();
  EXPECT_EQ(start.allocs, 0) << "a reset device has made no calls";
  EXPECT_EQ(start.frees, 0);
  EXPECT_EQ(start.seconds, 0.0);

  CUdeviceptr small, large;
  ASSERT_EQ(cuMemAlloc_v2(&small, 8), 0);
  ASSERT_EQ(cuMemAlloc_v2(&large, (64u << 20) + 1), 0);  // 33 pages of 2 MiB
  Totals t = totals();
  EXPECT_EQ(t.allocs, 2);
  EXPECT_EQ(t.frees, 0);
  // 25 us a call, 1 us a page
  EXPECT_NEAR(t.seconds, 25e-6 + 1e-6 + 25e-6 + 33e-6, 1e-12);

  ASSERT_EQ(cuMemFree_v2(small), 0);
  ASSERT_EQ(cuMemFree_v2(large), 0);
  t = totals();
  EXPECT_EQ(t.frees, 2);
  // a free: 25 us and the device synchronisation's 10 us
  EXPECT_NEAR(t.seconds, 84e-6 + 2 * 35e-6, 1e-12);
}

TEST_F(MemoryCalls, RefusedCallsCostNothing) {
  int count = 1, major = 8;
  double size = 1 << 20;
  qsim_set_device(&count, &major, &size);
  CUdeviceptr p = 0;
  EXPECT_EQ(cuMemAlloc_v2(&p, 0), 1);
  EXPECT_EQ(cuMemAlloc_v2(&p, 2 << 20), 2) << "larger than the board";
  int after = 0, status = 2;
  qsim_fail_alloc(&after, &status);
  EXPECT_EQ(cuMemAlloc_v2(&p, 64), 2) << "armed failure";
  EXPECT_EQ(cuMemFree_v2(0), 1);
  ASSERT_EQ(cuMemAlloc_v2(&p, 64), 0);
  ASSERT_EQ(cuMemFree_v2(p), 0);
  EXPECT_EQ(cuMemFree_v2(p), 1) << "double free";
  const Totals t = totals();
  EXPECT_EQ(t.allocs, 1);
  EXPECT_EQ(t.frees, 1);
  EXPECT_NEAR(t.seconds, 26e-6 + 35e-6, 1e-12);
}

TEST_F(MemoryCalls, ClearingAndResettingStartAfresh) {
  CUdeviceptr p;
  ASSERT_EQ(cuMemAlloc_v2(&p, 256), 0);
  qsim_clear_memory_calls();
  Totals t = totals();
  EXPECT_EQ(t.allocs, 0);
  EXPECT_EQ(t.seconds, 0.0);
  ASSERT_EQ(cuMemFree_v2(p), 0);
  EXPECT_EQ(totals().frees, 1);
  qsim_reset();
  t = totals();
  EXPECT_EQ(t.allocs + t.frees, 0);
  EXPECT_EQ(t.seconds, 0.0);
}

}  // namespace
