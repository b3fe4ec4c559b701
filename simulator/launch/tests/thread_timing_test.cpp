// Profiled launches: each kernel thread's own running time, so that one thread doing the
// work of thousands shows as the longest thread taking nearly all of the launch's time.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "kernel_support.h"
#include "launch_test_support.h"

using qsim_test::entry_for;

// Thread 0 sums all n values alone; the others copy one value each.
extern "C" __global__ void qsim_test_one_thread_sums(const double* in, u64 n, double* out) {
  const u64 i = (u64)blockIdx.x * blockDim.x + threadIdx.x;
  if (i == 0) {
    double s = 0;
    for (u64 j = 0; j < n; ++j) s += in[j];
    out[0] = s;
  } else if (i < n) {
    out[i] = in[i];
  }
}
QM_REGISTER_KERNEL(qsim_test_one_thread_sums)

// Every thread sums the same `per` values, from its own starting place in a window of
// `window` values: equal work, from a small input.
extern "C" __global__ void qsim_test_even_sums(const double* in, u64 window, u64 per, double* out) {
  const u64 i = (u64)blockIdx.x * blockDim.x + threadIdx.x;
  double s = 0;
  for (u64 j = 0; j < per; ++j) s += in[(i + j) % window];
  out[i] = s;
}
QM_REGISTER_KERNEL(qsim_test_even_sums)

// As qsim_test_one_thread_sums, with thread 0's walk split by a barrier: as a fiber it runs
// in two stretches, and both count as its time.
extern "C" __global__ void qsim_test_one_thread_sums_in_halves(const double* in, u64 n, double* out) {
  const u64 i = (u64)blockIdx.x * blockDim.x + threadIdx.x;
  double s = 0;
  if (i == 0) {
    for (u64 j = 0; j < n / 2; ++j) s += in[j];
  }
  __syncthreads();
  if (i == 0) {
    for (u64 j = n / 2; j < n; ++j) s += in[j];
    out[0] = s;
  } else if (i < n) {
    out[i] = in[i];
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_one_thread_sums_in_halves)

namespace {

qsim::ThreadTimes timed_launch(const char* name, unsigned blocks, unsigned threads,
                               std::vector<void*> params) {
  qsim::ThreadTimes times;
  qsim::LaunchControl control;
  control.thread_times = &times;
  const qsim::LaunchGeometry geometry{{blocks, 1, 1}, {threads, 1, 1}, 0};
  EXPECT_EQ(qsim::run_kernel(entry_for(name), geometry, params.data(), control), 0);
  return times;
}

TEST(ThreadTiming, OneThreadDoingTheWorkTakesNearlyAllTheTime) {
  const u64 n = 1 << 21;
  std::vector<double> in(n, 1.0), out(n, 0.0);
  const double* in_ptr = in.data();
  double* out_ptr = out.data();
  u64 count = n;
  // Thread 0 reads 2M values, every other thread one. A fiber costs a switch in and out
  // at each barrier, which counts as its thread's time: fewer blocks keep that overhead
  // well below thread 0's walk.
  const struct {
    const char* kernel;
    unsigned blocks;
  } cases[] = {{"qsim_test_one_thread_sums", 64}, {"qsim_test_one_thread_sums_in_halves", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    out[0] = 0;
    const qsim::ThreadTimes t = timed_launch(c.kernel, c.blocks, 256, {&in_ptr, &count, &out_ptr});
    EXPECT_EQ(out[0], static_cast<double>(n));
    ASSERT_GT(t.total, 0);
    EXPECT_GT(t.longest / t.total, 0.8);
    EXPECT_LE(t.longest, t.total);
  }
}

TEST(ThreadTiming, EvenWorkGivesEveryThreadASmallShare) {
  const unsigned blocks = 32, threads = 256;
  u64 window = 4096, per = 4096;
  std::vector<double> in(window, 1.0);
  std::vector<double> out(static_cast<std::size_t>(blocks) * threads, 0.0);
  const double* in_ptr = in.data();
  double* out_ptr = out.data();
  const qsim::ThreadTimes t =
      timed_launch("qsim_test_even_sums", blocks, threads, {&in_ptr, &window, &per, &out_ptr});
  EXPECT_EQ(out[blocks * threads - 1], 4096.0);
  ASSERT_GT(t.total, 0);
  // 8,192 equal threads of a few microseconds: an even share is 0.012%, a block's 3%. A
  // thread the OS interrupts (preemption is taken out, interrupts are not) stays below 1%.
  EXPECT_LT(t.longest / t.total, 0.01);
}

}  // namespace
