// What a GPU leaves to chance is a failed launch here: threads of a block touching one
// shared word between the same two barriers (racecheck), threads that have not exited
// waiting at different barriers (synccheck), and shared accesses outside the block's
// shared memory. Each planted fault must fail its launch with one line naming the hazard,
// the place and both threads; the same kernels written correctly must pass untouched.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "launch_test_support.h"

using qsim_test::Dim;
using qsim_test::entry_for;
using qsim_test::launch;

// Inclusive Hillis-Steele scan of one block, as the product's sparse prefix sum does it,
// correct or with one of two faults planted. Without the second barrier a thread adds into
// its word while threads further on may still read it for the same step, or read it for the
// next step before its owner has added. With the first barrier reached by only the lower
// half, the upper half runs on to the second.
enum ScanFault : int { kScanCorrect, kScanNoSecondBarrier, kScanHalfFirstBarrier };
constexpr int kScanFirstBarrierLine = __LINE__ + 8;
extern "C" __global__ void qsim_test_block_scan(const int* in, int* out, int fault) {
  QM_SHARED(int, totals, 1024);
  const unsigned t = threadIdx.x;
  totals[t] = in[t];
  __syncthreads();
  for (unsigned width = 1; width < blockDim.x; width <<= 1) {
    const int earlier = t >= width ? totals[t - width] : 0;
    if (fault != kScanHalfFirstBarrier || t < blockDim.x / 2) __syncthreads();
    totals[t] += earlier;
    if (fault != kScanNoSecondBarrier) __syncthreads();
  }
  out[t] = totals[t];
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_block_scan)

// Counts into shared bins with atomics from every thread at once, then writes them out:
// atomics on one word are ordered among themselves, so this has no hazard.
extern "C" __global__ void qsim_test_shared_histogram(const int* keys, int* counts) {
  QM_SHARED(int, bins, 16);
  const unsigned t = threadIdx.x;
  if (t < 16) bins[t] = 0;
  __syncthreads();
  atomicAdd(&bins[keys[blockIdx.x * blockDim.x + t] & 15], 1);
  __syncthreads();
  if (t < 16) counts[blockIdx.x * 16 + t] = bins[t];
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_shared_histogram)

// Each thread reads its left neighbour's word with no barrier after the neighbour wrote it.
extern "C" __global__ void qsim_test_missing_barrier(int* out) {
  QM_SHARED(int, values, 256);
  const unsigned t = threadIdx.x;
  values[t] = (int)t;
  out[t] = values[(t + blockDim.x - 1) % blockDim.x];
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_missing_barrier)

// Every thread stores its index to the same word: which one lands is up to the GPU.
extern "C" __global__ void qsim_test_write_write(int* out) {
  QM_SHARED(int, winner, 4);
  winner[2] = (int)threadIdx.x;
  __syncthreads();
  out[threadIdx.x] = winner[2];
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_write_write)

// Rotates a shared array in place: a thread overwrites its word while its left neighbour
// may not have read it yet.
extern "C" __global__ void qsim_test_write_after_read(int* out) {
  QM_SHARED(int, values, 256);
  const unsigned t = threadIdx.x;
  values[t] = (int)t;
  __syncthreads();
  const int next = values[(t + 1) % blockDim.x];
  values[t] = next;
  __syncthreads();
  out[t] = values[t];
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_write_after_read)

// Thread 0 resets a counter the others already add to atomically.
extern "C" __global__ void qsim_test_atomic_after_store(int* out) {
  QM_SHARED(int, counter, 1);
  if (threadIdx.x == 0) counter[0] = 0;
  atomicAdd(&counter[0], 1);
  __syncthreads();
  out[threadIdx.x] = counter[0];
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_atomic_after_store)

// The same missing barrier in dynamic shared memory reached through a cast pointer, as the
// product's top-k reaches its lists: doubles from byte 16 on.
extern "C" __global__ void qsim_test_dynamic_race(double* out) {
  QM_DYNAMIC_SHARED(unsigned char, raw);
  qm_shared_ptr<double> values = qm_shared_cast<double>(raw + 16);
  const unsigned t = threadIdx.x;
  values[t] = t;
  out[t] = values[t == 0 ? 0 : t - 1];
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_dynamic_race)

// The last thread stores one element past the end of a 64-element array.
extern "C" __global__ void qsim_test_shared_overrun(int* out) {
  QM_SHARED(int, values, 64);
  values[threadIdx.x + (threadIdx.x == 63 ? 1 : 0)] = 1;
  out[threadIdx.x] = 0;
}
QM_REGISTER_KERNEL(qsim_test_shared_overrun)

// The last thread stores one element past the end of the first of two arrays, into the
// second, and reads it back: shared memory, and no other thread touches the word, but it
// is not the array the store was made through.
extern "C" __global__ void qsim_test_shared_into_next(int* out) {
  QM_SHARED(int, first, 32);
  QM_SHARED(int, second, 32);
  first[threadIdx.x + (threadIdx.x == 31 ? 1 : 0)] = 1;
  out[threadIdx.x] = threadIdx.x == 31 ? second[0] : 0;
}
QM_REGISTER_KERNEL(qsim_test_shared_into_next)

// A cast pointer into the dynamic shared memory keeps its extent: doubles from byte 16 on,
// one element too many.
extern "C" __global__ void qsim_test_dynamic_overrun(double* out) {
  QM_DYNAMIC_SHARED(unsigned char, raw);
  qm_shared_ptr<double> values = qm_shared_cast<double>(raw + 16);
  values[threadIdx.x] = 1.0;
  out[threadIdx.x] = 0;
}
QM_REGISTER_KERNEL(qsim_test_dynamic_overrun)

// Thread 5 stores one element before the start of the block's first shared array.
extern "C" __global__ void qsim_test_shared_underrun(int* out) {
  QM_SHARED(int, values, 64);
  values[(int)threadIdx.x - (threadIdx.x == 5 ? 6 : 0)] = 1;
  out[threadIdx.x] = 0;
}
QM_REGISTER_KERNEL(qsim_test_shared_underrun)

// Rows y < 2 of the block wait at a barrier the other rows skip, going on to the next.
constexpr int kHalfBarrierLine = __LINE__ + 3;
extern "C" __global__ void qsim_test_half_barrier(int* out) {
  const unsigned t = threadIdx.x + blockDim.x * threadIdx.y;
  if (threadIdx.y < 2) __syncthreads();
  out[t] = 1;
  __syncthreads();
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_half_barrier)

// Odd threads go round a loop with a barrier in it once more than even threads do.
constexpr int kLoopBarrierLine = __LINE__ + 2;
extern "C" __global__ void qsim_test_uneven_loop_barrier(int* out) {
  for (unsigned i = 0; i < 1 + threadIdx.x % 2; ++i) __syncthreads();
  out[threadIdx.x] = 1;
  __syncthreads();
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_uneven_loop_barrier)

// Half the block leaves early; the rest meet at barriers, which is sound on a GPU.
extern "C" __global__ void qsim_test_early_exit(int* out) {
  QM_SHARED(int, values, 256);
  const unsigned t = threadIdx.x;
  if (t >= blockDim.x / 2) return;
  values[t] = (int)t;
  __syncthreads();
  out[t] = values[blockDim.x / 2 - 1 - t];
  __syncthreads();
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_early_exit)

namespace {

std::string line_of(int line) { return "shared_hazard_test.cpp:" + std::to_string(line); }

TEST(SharedHazards, CorrectCooperativeKernelsPassWithoutAReport) {
  for (unsigned threads : {1u, 7u, 256u, 1024u}) {
    std::vector<int> in(threads), out(threads, -1), want(threads);
    std::iota(in.begin(), in.end(), -3);
    std::partial_sum(in.begin(), in.end(), want.begin());
    const int* device_in = in.data();
    int* device_out = out.data();
    const int correct = kScanCorrect;
    testing::internal::CaptureStderr();
    EXPECT_EQ(launch(entry_for("qsim_test_block_scan"), {1}, {threads}, 0, {&device_in, &device_out, &correct}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << threads << " threads";
    EXPECT_EQ(out, want) << threads << " threads";
  }

  const unsigned blocks = 64, threads = 512;  // enough to run on several workers
  std::vector<int> keys(blocks * threads), counts(blocks * 16, -1), want(blocks * 16, 0);
  for (unsigned i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(i * 7919 % 1000);
  for (unsigned i = 0; i < keys.size(); ++i) ++want[i / threads * 16 + (keys[i] & 15)];
  const int* device_keys = keys.data();
  int* device_counts = counts.data();
  testing::internal::CaptureStderr();
  EXPECT_EQ(launch(entry_for("qsim_test_shared_histogram"), {blocks}, {threads}, 0, {&device_keys, &device_counts}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(counts, want);

  std::vector<int> early(256, -1);
  int* device_early = early.data();
  EXPECT_EQ(launch(entry_for("qsim_test_early_exit"), {2}, {256}, 0, {&device_early}), 0);
  for (unsigned t = 0; t < 128; ++t) EXPECT_EQ(early[t], static_cast<int>(127 - t));
}

struct FaultCase {
  const char* kernel;
  Dim block;
  unsigned dynamic_bytes;
  int scan_fault;  // for qsim_test_block_scan only
  std::vector<std::string> expected;  // fragments of the one-line report
};

TEST(SharedHazards, PlantedFaultsFailTheLaunchWithOneLineNamingThem) {
  const FaultCase cases[] = {
      {"qsim_test_block_scan", {256}, 0, kScanNoSecondBarrier,
       {"read-after-write hazard", "thread (2,0,0) reads byte 0 of 'totals'", "which thread (0,0,0) wrote"}},
      // The upper half's hazards follow from the divergence, which is what gets reported.
      {"qsim_test_block_scan", {256}, 0, kScanHalfFirstBarrier,
       {"synccheck: divergent __syncthreads()", "thread (0,0,0) waits at " + line_of(kScanFirstBarrierLine),
        "thread (128,0,0) waits at " + line_of(kScanFirstBarrierLine + 2)}},
      {"qsim_test_missing_barrier", {64}, 0, 0,
       {"read-after-write hazard", "block (0,0,0)", "thread (1,0,0) reads byte 0 of 'values'",
        "which thread (0,0,0) wrote"}},
      {"qsim_test_write_write", {32}, 0, 0,
       {"write-after-write hazard", "thread (1,0,0) writes byte 8 of 'winner'", "which thread (0,0,0) wrote"}},
      {"qsim_test_write_after_read", {128}, 0, 0,
       {"write-after-read hazard", "thread (1,0,0) writes byte 4 of 'values'", "which thread (0,0,0) read"}},
      {"qsim_test_atomic_after_store", {32}, 0, 0,
       {"write-after-write hazard", "thread (1,0,0) atomically updates byte 0 of 'counter'",
        "which thread (0,0,0) wrote"}},
      {"qsim_test_dynamic_race", {32}, 16 + 32 * 8, 0,
       {"read-after-write hazard", "thread (1,0,0) reads byte 16 of the dynamic shared memory",
        "which thread (0,0,0) wrote"}},
      {"qsim_test_shared_overrun", {64}, 0, 0,
       {"memcheck", "thread (63,0,0) of block (0,0,0) writes 4 bytes at byte 256 of 'values' of 256 bytes",
        "outside the array"}},
      {"qsim_test_shared_underrun", {64}, 0, 0,
       {"memcheck", "thread (5,0,0) of block (0,0,0) writes 4 bytes at byte -4 of 'values' of 256 bytes",
        "outside the array"}},
      {"qsim_test_shared_into_next", {32}, 0, 0,
       {"memcheck", "thread (31,0,0) of block (0,0,0) writes 4 bytes at byte 128 of 'first' of 128 bytes",
        "outside the array (in 'second')"}},
      {"qsim_test_dynamic_overrun", {32}, 16 + 31 * 8, 0,
       {"memcheck", "thread (31,0,0) of block (0,0,0) writes 8 bytes at byte 264 of the dynamic shared memory of "
                    "264 bytes", "outside the array"}},
      {"qsim_test_half_barrier", {8, 4}, 0, 0,
       {"synccheck: divergent __syncthreads() in block (0,0,0)",
        "thread (0,0,0) waits at " + line_of(kHalfBarrierLine),
        "thread (0,2,0) waits at " + line_of(kHalfBarrierLine + 2)}},
      {"qsim_test_uneven_loop_barrier", {16}, 0, 0,
       {"synccheck: divergent __syncthreads()", "thread (0,0,0) waits at " + line_of(kLoopBarrierLine + 2),
        "thread (1,0,0) waits at " + line_of(kLoopBarrierLine)}},
  };
  for (const FaultCase& c : cases) {
    const unsigned threads = c.block.x * c.block.y * c.block.z;
    std::vector<double> out(threads, 0.0);  // wide enough for every kernel's output
    void* device_out = out.data();
    std::vector<int> in(threads, 1);
    const int* device_in = in.data();
    testing::internal::CaptureStderr();
    const int status =
        std::string(c.kernel) == "qsim_test_block_scan"
            ? launch(entry_for(c.kernel), {1}, c.block, c.dynamic_bytes, {&device_in, &device_out, &c.scan_fault})
            : launch(entry_for(c.kernel), {1}, c.block, c.dynamic_bytes, {&device_out});
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 719) << c.kernel;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << c.kernel << ": one line\n" << errors;
    EXPECT_NE(errors.find(std::string("launch of '") + c.kernel + "' failed"), std::string::npos) << errors;
    for (const std::string& fragment : c.expected) {
      EXPECT_NE(errors.find(fragment), std::string::npos) << c.kernel << ": no \"" << fragment << "\" in\n" << errors;
    }
  }
}

}  // namespace
