// run_kernel: launch limits as a GPU enforces them, every thread of a 3-D launch run
// exactly once, parameters copied by value, and faults reported as failed launches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "launch_test_support.h"

using qsim_test::Dim;
using qsim_test::entry_for;
using qsim_test::launch;

extern "C" __global__ void qsim_test_count_threads(unsigned* hits, u64 n) {
  const u64 block = blockIdx.x + (u64)gridDim.x * (blockIdx.y + (u64)gridDim.y * blockIdx.z);
  const u64 threads = (u64)blockDim.x * blockDim.y * blockDim.z;
  const u64 thread = threadIdx.x + (u64)blockDim.x * (threadIdx.y + (u64)blockDim.y * threadIdx.z);
  const u64 i = block * threads + thread;
  if (i < n) atomicAdd(&hits[i], 1u);
}
QM_REGISTER_KERNEL(qsim_test_count_threads)

struct Record40 {
  double values[5];
};

extern "C" __global__ void qsim_test_params(char c, double d, int i, Record40 r, u64 n, float f,
                                            short s, double* out) {
  if (threadIdx.x != 0) return;
  out[0] = c;
  out[1] = d;
  out[2] = i;
  out[3] = r.values[0] + r.values[4];
  out[4] = (double)n;
  out[5] = f;
  out[6] = s;
}
QM_REGISTER_KERNEL(qsim_test_params)

extern "C" __global__ void qsim_test_barrier_unregistered(int* out) {
  out[threadIdx.x] = 1;
  __syncthreads();
}
QM_REGISTER_KERNEL(qsim_test_barrier_unregistered)

extern "C" __global__ void qsim_test_oversized_static(double* out) {
  QM_SHARED(double, big, 6144);  // 48 KiB on its own
  big[threadIdx.x] = 1.0;
  out[threadIdx.x] = big[threadIdx.x];
}
QM_REGISTER_KERNEL(qsim_test_oversized_static)

namespace {

struct GeometryCase {
  const char* label;
  Dim grid;
  Dim block;
  unsigned shared_bytes;
  unsigned static_shared_bytes;
  int expected;
};

TEST(LaunchEngine, GeometryLimitsAndEveryThreadRunsOnce) {
  const GeometryCase cases[] = {
      {"3-D grid and block", {4, 3, 2}, {8, 4, 2}, 0, 0, 0},
      {"1024 threads", {3}, {1024}, 0, 0, 0},
      {"1024 threads along y", {2}, {1, 1024}, 0, 0, 0},
      {"64 threads along z", {2}, {1, 1, 64}, 0, 0, 0},
      {"65535 blocks along y", {1, 65535}, {1}, 0, 0, 0},
      {"48 KiB dynamic shared", {2}, {32}, 49152, 0, 0},
      {"static plus dynamic at 48 KiB", {2}, {32}, 45056, 4096, 0},
      {"1025 threads", {1}, {1025}, 0, 0, 1},
      {"1056 threads over x and y", {1}, {32, 33}, 0, 0, 1},
      {"65 threads along z", {1}, {1, 1, 65}, 0, 0, 1},
      {"grid y 65536", {1, 65536}, {1}, 0, 0, 1},
      {"grid z 65536", {1, 1, 65536}, {1}, 0, 0, 1},
      {"grid x 2^31", {2147483648u}, {1}, 0, 0, 1},
      {"empty grid", {0}, {32}, 0, 0, 1},
      {"empty block", {1}, {32, 0}, 0, 0, 1},
      {"48 KiB + 1 dynamic shared", {1}, {32}, 49153, 0, 1},
      {"static plus dynamic over 48 KiB", {1}, {32}, 45057, 4096, 1},
  };
  for (const GeometryCase& c : cases) {
    qsim::PtxEntry entry = entry_for("qsim_test_count_threads");
    entry.static_shared_bytes = c.static_shared_bytes;
    const u64 total = (u64)c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
    const u64 n = c.expected == 0 ? total : 4096;
    std::vector<unsigned> hits(n, 0);
    unsigned* device = hits.data();
    EXPECT_EQ(launch(entry, c.grid, c.block, c.shared_bytes, {&device, &n}), c.expected) << c.label;
    const unsigned want = c.expected == 0 ? 1 : 0;
    u64 wrong = 0;
    for (unsigned h : hits) wrong += h != want;
    EXPECT_EQ(wrong, 0u) << c.label << ": threads run other than once each (or at all, when refused)";
  }
}

TEST(LaunchEngine, ParametersArriveByValue) {
  char c = -7;
  double d = 2.5;
  int i = -123456;
  Record40 r = {{1.25, 0, 0, 0, 1000.5}};
  u64 n = (1ull << 40) + 3;
  float f = 0.75f;
  short s = -300;
  std::vector<double> out(7, 0.0);
  double* device = out.data();
  ASSERT_EQ(launch(entry_for("qsim_test_params"), {1}, {32}, 0, {&c, &d, &i, &r, &n, &f, &s, &device}), 0);
  const std::vector<double> want = {-7, 2.5, -123456, 1001.75, (double)n, 0.75, -300};
  EXPECT_EQ(out, want);
}

TEST(LaunchEngine, TwinFaultsFailTheLaunch) {
  std::vector<int> out(64, 0);
  int* ints = out.data();
  testing::internal::CaptureStderr();
  EXPECT_EQ(launch(entry_for("qsim_test_barrier_unregistered"), {2}, {32}, 0, {&ints}), 719);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("qsim_test_barrier_unregistered"), std::string::npos) << errors;
  EXPECT_NE(errors.find("__syncthreads"), std::string::npos) << errors;

  std::vector<double> doubles(64, 0.0);
  double* device = doubles.data();
  testing::internal::CaptureStderr();
  EXPECT_EQ(launch(entry_for("qsim_test_oversized_static"), {1}, {32}, 16, {&device}), 719);
  errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("48 KiB"), std::string::npos) << errors;
}

TEST(LaunchEngine, EntryWithoutTwinIsRefused) {
  qsim::PtxEntry entry{"qsim_test_no_such_kernel", {}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(launch(entry, {1}, {1}, 0, {}), 218);
  testing::internal::GetCapturedStderr();
}

}  // namespace
