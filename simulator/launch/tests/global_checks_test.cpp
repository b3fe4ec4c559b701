// Faults between threads that only meet in global memory, and reads past an allocation's
// end that the alignment slack hides, each written once correctly and once with a slip that
// a GPU would let pass most of the time: the global checks (racecheck over the instrumented
// build, exact bounds) and the cross-block memory model must fail the slip's launch with one
// line naming the cause, and leave the correct kernel alone. This file is built with the
// instrumentation (CMakeLists.txt), and its kernels launch on memory of a range registered as
// device memory.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "check_modes.h"
#include "global_checks.h"
#include "kernel_support.h"
#include "launch_test_support.h"

using qsim_test::entry_for;
using qsim_test::launch;

// ---- kernels ------------------------------------------------------------------------------

// Last block combines: each block stores its partial, fences, counts itself in; the block
// that counts last fences and adds every partial. With `fences` = 0 the writers' fence is
// missing (the slip).
extern "C" __global__ void qsim_test_last_block_sum(const double* in, double* partials, int* blocks_done,
                                                    double* out, int fences) {
  QM_SHARED(int, last, 1);
  qm_cross_block_ptr<double> parts = qm_cross_block(partials);
  if (threadIdx.x == 0) parts[blockIdx.x] = in[blockIdx.x] * 2.0;
  if (fences) __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) last[0] = atomicAdd(blocks_done, 1) == (int)gridDim.x - 1 ? 1 : 0;
  __syncthreads();
  if (last[0] == 0) return;
  __threadfence();
  if (threadIdx.x != 0) return;
  double sum = 0.0;
  for (unsigned b = 0; b < gridDim.x; ++b) sum += parts[b];
  out[0] = sum;
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_last_block_sum)

// The same combination with the partials in plain global memory, as a kernel that does not
// declare them cross-block: only racecheck can see the missing fence.
extern "C" __global__ void qsim_test_last_block_sum_plain(const double* in, double* partials, int* blocks_done,
                                                          double* out, int fences) {
  QM_SHARED(int, last, 1);
  if (threadIdx.x == 0) partials[blockIdx.x] = in[blockIdx.x] * 2.0;
  if (fences) __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) last[0] = atomicAdd(blocks_done, 1) == (int)gridDim.x - 1 ? 1 : 0;
  __syncthreads();
  if (last[0] == 0) return;
  __threadfence();
  if (threadIdx.x != 0) return;
  double sum = 0.0;
  for (unsigned b = 0; b < gridDim.x; ++b) sum += partials[b];
  out[0] = sum;
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_last_block_sum_plain)

// Sums into a few bins from every thread of every block: with atomicAdd, or (the slip) with
// a plain read-modify-write, or with a plain one for one thread only while the rest use
// atomics.
enum BinMode : int { kBinsAtomic, kBinsPlain, kBinsOnePlain };
extern "C" __global__ void qsim_test_bin_sums(const double* values, double* bins, u64 n, int mode) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (i >= n) return;
  const bool plain = mode == kBinsPlain || (mode == kBinsOnePlain && i == n - 1);
  if (plain) {
    bins[i % 4] += values[i];
  } else {
    atomicAdd(&bins[i % 4], values[i]);
  }
}
QM_REGISTER_KERNEL(qsim_test_bin_sums)

// Thread t of a block stores a word that thread t + 1 reads, with or without a barrier
// between.
extern "C" __global__ void qsim_test_neighbour_words(int* words, int* out, int barrier) {
  const unsigned t = threadIdx.x, base = blockIdx.x * blockDim.x;
  words[base + t] = (int)t;
  if (barrier) __syncthreads();
  out[base + t] = words[base + (t + 1) % blockDim.x];
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_neighbour_words)

// Reads n + extra values (a loop bound off by one when extra = 1).
extern "C" __global__ void qsim_test_copy_values(const double* in, double* out, u64 n, u64 extra) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (i < n + extra) out[i] = in[i];
}
QM_REGISTER_KERNEL(qsim_test_copy_values)

// Every block first reads (through its multiprocessor's cache) the flags of the blocks
// before it, then sets its own and counts itself in; the block that counts last reads every
// flag, with volatile loads (correct) or plain ones (the slip: its multiprocessor's cache
// may still hold a line from before other blocks set their flags).
extern "C" __global__ void qsim_test_flags_seen(int* flags, int* blocks_done, int* out, int volatile_reads) {
  if (threadIdx.x != 0) return;
  qm_cross_block_ptr<int> own = qm_cross_block(flags);
  int early = 0;
  for (unsigned b = 0; b < blockIdx.x; ++b) early += own[b];
  own[blockIdx.x] = 1;
  __threadfence();
  if (atomicAdd(blocks_done, 1) != (int)gridDim.x - 1) return;
  __threadfence();
  int seen = 0;
  if (volatile_reads) {
    qm_cross_block_ptr<const volatile int> all = own;
    for (unsigned b = 0; b < gridDim.x; ++b) seen += all[b];
  } else {
    for (unsigned b = 0; b < gridDim.x; ++b) seen += own[b];
  }
  out[0] = seen + 0 * early;
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_flags_seen)

namespace {

// ---- a device range on host memory ---------------------------------------------------------

constexpr std::uint64_t kRangeBytes = 64ull << 20;

class GlobalChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = static_cast<char*>(
        mmap(nullptr, kRangeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(base_, MAP_FAILED);
    qsim::track_device_range(reinterpret_cast<std::uintptr_t>(base_), kRangeBytes, &describe);
  }
  void SetUp() override {
    next_ = 0;
    qsim::set_check("global", true);
    qsim::set_check("weak_memory", true);
  }
  void TearDown() override {
    for (const auto& a : allocations_) qsim::note_release(a.first, a.second);
    allocations_.clear();
    qsim::set_check("global", false);
    qsim::set_check("weak_memory", false);
  }

  // n values of T, 256-byte aligned as the driver gives them, the next a page further on.
  template <class T>
  T* allocate(std::size_t n, T fill = T()) {
    const std::size_t bytes = n * sizeof(T);
    auto* p = reinterpret_cast<T*>(base_ + next_);
    next_ += (bytes + 4095) / 4096 * 4096 + 4096;
    qsim::note_allocation(reinterpret_cast<std::uintptr_t>(p), bytes);
    allocations_.emplace_back(reinterpret_cast<std::uintptr_t>(p), bytes);
    for (std::size_t i = 0; i < n; ++i) p[i] = fill;
    return p;
  }

  static std::string describe(std::uint64_t address) {
    return "offset " + std::to_string(address - reinterpret_cast<std::uintptr_t>(base_));
  }

  static char* base_;
  std::size_t next_ = 0;
  std::vector<std::pair<std::uintptr_t, std::size_t>> allocations_;
};
char* GlobalChecks::base_ = nullptr;

struct Outcome {
  int status;
  std::string errors;
};

template <class... Args>
Outcome run(const char* kernel, unsigned blocks, unsigned threads, Args... args) {
  testing::internal::CaptureStderr();
  const int status = launch(entry_for(kernel), {blocks}, {threads}, 0, {&args...});
  return Outcome{status, testing::internal::GetCapturedStderr()};
}

void expect_report(const Outcome& o, int status, const std::vector<std::string>& fragments, const std::string& what) {
  EXPECT_EQ(o.status, status) << what << "\n" << o.errors;
  EXPECT_EQ(o.errors.find('\n'), o.errors.size() - 1) << what << ": one line\n" << o.errors;
  for (const std::string& f : fragments) {
    EXPECT_NE(o.errors.find(f), std::string::npos) << what << ": no \"" << f << "\" in\n" << o.errors;
  }
}

// ---- tests ---------------------------------------------------------------------------------

TEST_F(GlobalChecks, LastBlockCombinesPassesWithItsFencesAndFailsWithoutTheWritersFence) {
  const unsigned blocks = 24;
  double* in = allocate<double>(blocks);
  for (unsigned b = 0; b < blocks; ++b) in[b] = b + 1;
  const double want = blocks * (blocks + 1.0);
  for (const char* kernel : {"qsim_test_last_block_sum", "qsim_test_last_block_sum_plain"}) {
    for (int fences : {1, 0}) {
      double* partials = allocate<double>(blocks, -1.0);
      int* done = allocate<int>(1);
      double* out = allocate<double>(1);
      const std::string what = std::string(kernel) + (fences ? " with its fences" : " without the writers' fence");
      const Outcome o = run(kernel, blocks, 64, (const double*)in, partials, done, out, fences);
      if (fences) {
        EXPECT_EQ(o.status, 0) << what << "\n" << o.errors;
        EXPECT_EQ(o.errors, "") << what;
        EXPECT_EQ(out[0], want) << what;
      } else {
        expect_report(o, 719,
                      {"launch of '" + std::string(kernel) + "' failed", "racecheck: read-after-write hazard on global memory",
                       "thread (0,0,0) reads offset", "which thread (0,0,0) of block (",
                       "with nothing ordering the two (a __threadfence() and then an atomic in the writer's block"},
                      what);
      }
    }
  }
}

TEST_F(GlobalChecks, PlainReadModifyWritesOfOneWordByManyThreadsAreReported) {
  const u64 n = 4096;
  double* values = allocate<double>(n, 0.5);
  const struct {
    int mode;
    std::vector<std::string> report;  // empty: no fault
  } cases[] = {
      {kBinsAtomic, {}},
      {kBinsPlain, {"racecheck: read-after-write hazard on global memory", "which thread (0,0,0) of this block wrote"}},
      {kBinsOnePlain, {"racecheck: read-after-write hazard on global memory", "updated atomically"}},
  };
  for (const auto& c : cases) {
    double* bins = allocate<double>(4);
    const Outcome o = run("qsim_test_bin_sums", static_cast<unsigned>(n / 128), 128, (const double*)values, bins, n,
                          c.mode);
    const std::string what = "mode " + std::to_string(c.mode);
    if (c.report.empty()) {
      EXPECT_EQ(o.status, 0) << what << "\n" << o.errors;
      for (int b = 0; b < 4; ++b) EXPECT_EQ(bins[b], n / 4 * 0.5) << what;
    } else {
      expect_report(o, 719, c.report, what);
    }
  }
}

TEST_F(GlobalChecks, ThreadsOfABlockNeedABarrierBetweenAStoreAndAnotherThreadsLoad) {
  int* words = allocate<int>(4 * 32);
  int* out = allocate<int>(4 * 32);
  const Outcome with = run("qsim_test_neighbour_words", 4, 32, words, out, 1);
  EXPECT_EQ(with.status, 0) << with.errors;
  for (int i = 0; i < 4 * 32; ++i) EXPECT_EQ(out[i], (i % 32 + 1) % 32);
  const Outcome without = run("qsim_test_neighbour_words", 4, 32, words, out, 0);
  // Thread 0 reads thread 1's word before thread 1 stores it.
  expect_report(without, 719,
                {"racecheck: write-after-read hazard on global memory", "thread (1,0,0) writes offset",
                 "which thread (0,0,0) of this block read with no __syncthreads() between"},
                "no barrier");
}

// The lengths at which one-past-the-end reads used to land in the alignment slack unseen.
TEST_F(GlobalChecks, ReadsOnePastTheEndAreReportedWhereverTheSlackHidesThem) {
  for (std::size_t n : {5000u, 7000u, 2049u, 4097u, 32u}) {
    const double* in = allocate<double>(n, 1.0);
    double* out = allocate<double>(n + 1);
    const unsigned blocks = static_cast<unsigned>((n + 1 + 127) / 128);
    const Outcome fine = run("qsim_test_copy_values", blocks, 128, in, out, (u64)n, (u64)0);
    EXPECT_EQ(fine.status, 0) << n << "\n" << fine.errors;
    const Outcome past = run("qsim_test_copy_values", blocks, 128, in, out, (u64)n, (u64)1);
    const std::size_t thread = n % 128;
    expect_report(past, 700,
                  {"memcheck: kernel 'qsim_test_copy_values', block (" + std::to_string(n / 128) + ",0,0), thread (" +
                       std::to_string(thread) + ",0,0): illegal read at offset",
                   "(in the allocation's alignment slack): CUDA_ERROR_ILLEGAL_ADDRESS"},
                  "n = " + std::to_string(n));
  }
}

TEST_F(GlobalChecks, WithoutTheCheckThePlainBuildRunsAndSeesNothing) {
  qsim::set_check("global", false);
  qsim::set_check("weak_memory", false);
  const std::size_t n = 5000;
  const double* in = allocate<double>(n, 1.0);
  double* out = allocate<double>(n + 1);
  const Outcome o = run("qsim_test_copy_values", static_cast<unsigned>((n + 128) / 128), 128, in, out, (u64)n, (u64)1);
  EXPECT_EQ(o.status, 0) << o.errors;
}

TEST_F(GlobalChecks, CrossBlockStoresWaitForTheWritersFence) {
  qsim::set_check("global", false);  // the model alone
  const unsigned blocks = 24;
  double* in = allocate<double>(blocks, 1.0);
  for (int fences : {1, 0}) {
    double* partials = allocate<double>(blocks, -1.0);
    int* done = allocate<int>(1);
    double* out = allocate<double>(1);
    const Outcome o = run("qsim_test_last_block_sum", blocks, 32, (const double*)in, partials, done, out, fences);
    if (fences) {
      EXPECT_EQ(o.status, 0) << o.errors;
      EXPECT_EQ(out[0], 2.0 * blocks);
    } else {
      expect_report(o, 719,
                    {"weak memory: thread (0,0,0) of block (", "which block (",
                     "stored with no __threadfence() since"},
                    "no fence");
    }
  }
}

TEST_F(GlobalChecks, PlainLoadsOfWhatOtherBlocksStoredMayComeFromAStaleCache) {
  qsim::set_check("global", false);
  const unsigned blocks = 64;
  for (int volatile_reads : {1, 0}) {
    int* flags = allocate<int>(blocks);
    int* done = allocate<int>(1);
    int* out = allocate<int>(1);
    const Outcome o = run("qsim_test_flags_seen", blocks, 32, flags, done, out, volatile_reads);
    if (volatile_reads) {
      EXPECT_EQ(o.status, 0) << o.errors;
      EXPECT_EQ(out[0], static_cast<int>(blocks));
    } else {
      expect_report(o, 719,
                    {"weak memory: thread (0,0,0) of block (", "with a load that is not volatile",
                     "L1 cache answers with the value from before block ("},
                    "plain loads");
    }
  }
}

}  // namespace
