// The limits of an sm_80 block beyond its shape: registers (a warp's allocated 256 at a time,
// 65,536 a block), a kernel's __launch_bounds__, and shared memory (48 KiB, or up to 163 KiB
// once the kernel opts in to more dynamic shared memory). Each refused launch returns the
// driver's status with one line naming the limit and the numbers; a launch just inside each
// limit runs, and an opted-in kernel can use all the shared memory it asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_limits.h"
#include "kernel_support.h"
#include "launch_test_support.h"

using qsim_test::Dim;
using qsim_test::entry_for;

extern "C" __global__ void qsim_test_limits_touch(int* hits) { atomicAdd(&hits[blockIdx.x], 1); }
QM_REGISTER_KERNEL(qsim_test_limits_touch)

// Every thread fills its share of the dynamic shared memory and of a 4 KiB static array,
// then (after a barrier) copies its neighbour's share out, so all of both must be there.
extern "C" __global__ void qsim_test_limits_big_shared(int* out, u64 dynamic_ints) {
  QM_DYNAMIC_SHARED(int, dynamic);
  QM_SHARED(int, fixed, 1024);
  const u64 t = threadIdx.x, n = blockDim.x;
  for (u64 i = t; i < dynamic_ints; i += n) dynamic[i] = (int)(i * 7);
  for (u64 i = t; i < 1024; i += n) fixed[i] = (int)(i * 3);
  __syncthreads();
  const u64 other = (t + 1) % n;
  for (u64 i = other; i < dynamic_ints; i += n) out[i] = dynamic[i];
  for (u64 i = other; i < 1024; i += n) out[dynamic_ints + i] = fixed[i];
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_limits_big_shared)

namespace {

struct LimitCase {
  const char* label;
  uint32_t registers;
  uint32_t max_threads;  // .maxntid, 0 for none
  uint32_t static_shared;
  int64_t opted_in;  // max dynamic shared bytes, negative without opt-in
  Dim block;
  unsigned dynamic_shared;
  int expected;
  std::vector<std::string> line;  // fragments of the one-line refusal
};

int launch_with(const qsim::PtxEntry& entry, Dim grid, Dim block, unsigned dynamic_shared, int64_t opted_in,
                std::initializer_list<const void*> args) {
  std::vector<void*> params;
  for (const void* arg : args) params.push_back(const_cast<void*>(arg));
  qsim::LaunchControl control;
  control.max_dynamic_shared_bytes = opted_in;
  const qsim::LaunchGeometry geometry{{grid.x, grid.y, grid.z}, {block.x, block.y, block.z}, dynamic_shared};
  return qsim::run_kernel(entry, geometry, params.data(), control);
}

TEST(LaunchLimits, RefusedLaunchesNameTheLimitInOneLine) {
  const std::string regs = "refused: registers: ";
  const std::string shared = "refused: shared memory: ";
  const LimitCase cases[] = {
      // 64 registers: 32 warps of 2048 fill the block exactly.
      {"64 registers, 1024 threads", 64, 0, 0, -1, {1024}, 0, 0, {}},
      {"65 registers, 1024 threads", 65, 0, 0, -1, {1024}, 0, 701,
       {regs, "block (1024,1,1) needs 73728 registers (32 warps of 2304, for 65 a thread)",
        "more than the 65536 an sm_80 block may have", "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES"}},
      {"72 registers, 28 warps", 72, 0, 0, -1, {896}, 0, 0, {}},
      {"72 registers, a 29th warp of one thread", 72, 0, 0, -1, {897}, 0, 701,
       {regs, "needs 66816 registers (29 warps of 2304, for 72 a thread)"}},
      {"255 registers, 8 warps", 255, 0, 0, -1, {32, 8}, 0, 0, {}},
      {"255 registers, a 2-D block of 9 warps", 255, 0, 0, -1, {32, 9}, 0, 701,
       {regs, "block (32,9,1) needs 73728 registers (9 warps of 8192, for 255 a thread)"}},
      {"at the launch bounds", 32, 256, 0, -1, {256}, 0, 0, {}},
      {"past the launch bounds", 32, 256, 0, -1, {16, 17}, 0, 701,
       {"refused: threads: block (16,17,1) has 272 threads, more than the 256 of the kernel's __launch_bounds__",
        "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES"}},
      {"48 KiB with static", 0, 0, 4096, -1, {64}, 45056, 0, {}},
      {"48 KiB + 1 with static", 0, 0, 4096, -1, {64}, 45057, 1,
       {shared, "shared memory: 49153 bytes a block (45057 dynamic, 4096 static)",
        "more than the 49152 a block may have without opting in",
        "CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES", "CUDA_ERROR_INVALID_VALUE"}},
      {"opted in to 100000", 0, 0, 4096, 100000, {64}, 100000, 0, {}},
      {"past the opt-in", 0, 0, 4096, 100000, {64}, 100001, 1,
       {shared, "(100001 dynamic, 4096 static)",
        "more dynamic shared memory than the 100000 bytes the kernel opted in to"}},
      {"past an sm_80 block", 0, 0, 4096, 166912, {64}, 166912 - 4095, 1,
       {shared, "more than the 166912 an sm_80 block may have"}},
      {"1056 threads", 0, 0, 0, -1, {32, 33}, 0, 1,
       {"refused: block (32,33,1) has 1056 threads, more than the 1024 a block may have", "CUDA_ERROR_INVALID_VALUE"}},
      {"1025 along x", 0, 0, 0, -1, {1025}, 0, 1,
       {"refused: block (1025,1,1) is 1025 threads along x, more than the 1024 a block may have"}},
      {"65 along z", 0, 0, 0, -1, {1, 1, 65}, 0, 1,
       {"refused: block (1,1,65) is 65 threads along z, more than the 64 a block may have"}},
      {"empty block", 0, 0, 0, -1, {32, 0}, 0, 1, {"has a dimension of 0; each must be at least 1"}},
  };
  for (const LimitCase& c : cases) {
    qsim::PtxEntry entry = entry_for("qsim_test_limits_touch");
    entry.registers = c.registers;
    entry.max_threads = c.max_threads;
    entry.static_shared_bytes = c.static_shared;
    std::vector<int> hits(2, 0);
    int* device = hits.data();
    testing::internal::CaptureStderr();
    const int status = launch_with(entry, {2}, c.block, c.dynamic_shared, c.opted_in, {&device});
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.expected) << c.label << "\n" << errors;
    const int threads = static_cast<int>(c.block.x * c.block.y * c.block.z);
    EXPECT_EQ(hits, std::vector<int>(2, c.expected == 0 ? threads : 0)) << c.label << ": ran when refused, or not all";
    if (c.expected == 0) {
      EXPECT_EQ(errors, "") << c.label;
      continue;
    }
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << c.label << ": one line\n" << errors;
    EXPECT_EQ(errors.find("qsim: launch of 'qsim_test_limits_touch' refused: "), 0u) << errors;
    for (const std::string& fragment : c.line) {
      EXPECT_NE(errors.find(fragment), std::string::npos) << c.label << ": no \"" << fragment << "\" in\n" << errors;
    }
  }
}

TEST(LaunchLimits, AnOptedInKernelUsesAllTheSharedMemoryItAskedFor) {
  qsim::PtxEntry entry = entry_for("qsim_test_limits_big_shared");
  entry.static_shared_bytes = 4096;
  for (u64 dynamic : {u64{1000}, u64{100000}, u64{166912 - 4096}}) {
    const u64 ints = dynamic / 4;
    std::vector<int> out(ints + 1024, 0);
    int* device = out.data();
    ASSERT_EQ(launch_with(entry, {1}, {256}, static_cast<unsigned>(dynamic), static_cast<int64_t>(dynamic),
                          {&device, &ints}),
              0)
        << dynamic;
    u64 wrong = 0;
    for (u64 i = 0; i < ints; ++i) wrong += out[i] != static_cast<int>(i * 7);
    for (u64 i = 0; i < 1024; ++i) wrong += out[ints + i] != static_cast<int>(i * 3);
    EXPECT_EQ(wrong, 0u) << dynamic << " dynamic bytes";
  }
}

}  // namespace
