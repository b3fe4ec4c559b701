// CUDA's warp intrinsics on the simulator's fibers: each one against a plain loop written from
// CUDA's description of it (full warps, a partial last warp, segments narrower than the warp,
// 2-D blocks), then each misuse a GPU leaves undefined failing its launch with one line that
// names the intrinsic, the place, the warp and the lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "launch_test_support.h"

using qsim_test::Dim;
using qsim_test::entry_for;
using qsim_test::launch;

namespace {

__device__ unsigned test_linear_thread() {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}

// The lanes the caller's warp has: all 32, or fewer in a partial last warp.
__device__ unsigned test_warp_mask() {
  const unsigned t = test_linear_thread();
  const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  const unsigned lanes = threads - (t - t % 32) < 32 ? threads - (t - t % 32) : 32;
  return lanes == 32 ? QM_FULL_WARP : (1u << lanes) - 1;
}

}  // namespace

constexpr int kResults = 9;
// Every intrinsic once per thread, over the lanes its warp has; odd and even lanes then ask
// for the active mask at two different calls.
extern "C" __global__ void qsim_test_warp_exchange(const long long* in, long long* out, int width, int delta) {
  const unsigned t = test_linear_thread();
  const unsigned block = blockIdx.x * blockDim.x * blockDim.y * blockDim.z;
  const unsigned mask = test_warp_mask();
  const long long v = in[block + t];
  long long* o = out + (u64)(block + t) * kResults;
  o[0] = __shfl_sync(mask, v, 3 * delta + 1, width);
  o[1] = __shfl_up_sync(mask, v, (unsigned)delta, width);
  o[2] = __shfl_down_sync(mask, v, (unsigned)delta, width);
  o[3] = __shfl_xor_sync(mask, v, delta, width);
  o[4] = __ballot_sync(mask, v % 3 == 0);
  o[5] = __any_sync(mask, v % 7 == 0);
  o[6] = __all_sync(mask, v % 11 != 0);
  __syncwarp(mask);
  o[7] = __activemask();
  if (t % 2) {
    o[8] = __activemask();
  } else {
    o[8] = __activemask();
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_warp_exchange)

// Shuffles keep every bit of doubles and floats (NaN payloads, signed zeros) and of ints.
extern "C" __global__ void qsim_test_warp_types(const double* d, const float* f, const int* i, double* od, float* of,
                                                int* oi) {
  const unsigned t = threadIdx.x;
  od[t] = __shfl_xor_sync(QM_FULL_WARP, d[t], 1);
  of[t] = __shfl_down_sync(QM_FULL_WARP, f[t], 1u);
  oi[t] = __shfl_up_sync(QM_FULL_WARP, i[t], 1u);
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_warp_types)

// A record moves whole, from the lane __shfl_up_sync / __shfl_down_sync would read.
struct TestRecord {
  double d;
  int i;
  float f;
};
extern "C" __global__ void qsim_test_warp_records(const TestRecord* in, TestRecord* up, TestRecord* down, int width) {
  const unsigned t = threadIdx.x;
  up[t] = qm_shfl_up_record(QM_FULL_WARP, in[t], 3u, width);
  down[t] = qm_shfl_down_record(QM_FULL_WARP, in[t], 5u, width);
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_warp_records)

// The misuses, one per case.
enum WarpMisuse : int {
  kExitedLane,
  kLaneAtBarrier,
  kOtherShuffle,
  kMaskDisagrees,
  kOwnLaneLeftOut,
  kReadsUnnamedLane,
  kPartialWarpFullMask,
  kBadWidth,
};
constexpr int kMisuseLine = __LINE__;
extern "C" __global__ void qsim_test_warp_misuse(int* out, int misuse) {
  const unsigned t = threadIdx.x;
  const unsigned lane = t % 32;
  int v = (int)t;
  switch (misuse) {
    case kExitedLane:
      if (lane == 5) return;
      v = __shfl_sync(QM_FULL_WARP, v, 0);  // kMisuseLine + 8
      break;
    case kLaneAtBarrier:
      if (lane == 3) {
        __syncthreads();  // kMisuseLine + 12
      } else {
        v = __shfl_down_sync(QM_FULL_WARP, v, 1u);  // kMisuseLine + 14
        __syncthreads();
      }
      break;
    case kOtherShuffle:
      if (lane < 16) {
        v = __shfl_xor_sync(QM_FULL_WARP, v, 1);  // kMisuseLine + 20
      } else {
        v = __shfl_xor_sync(QM_FULL_WARP, v, 2);  // kMisuseLine + 22
      }
      break;
    case kMaskDisagrees:
      __syncwarp(lane < 16 ? 0x0001FFFFu : QM_FULL_WARP);  // kMisuseLine + 26
      break;
    case kOwnLaneLeftOut:
      v = __shfl_sync(0xFFFFFFFEu, v, 1);
      break;
    case kReadsUnnamedLane:
      if (lane < 16) v = __shfl_down_sync(0x0000FFFFu, v, 1u);
      break;
    case kPartialWarpFullMask:
      v = __shfl_xor_sync(QM_FULL_WARP, v, 1);
      break;
    case kBadWidth:
      v = __shfl_sync(QM_FULL_WARP, v, 0, 12);
      break;
  }
  out[t] = v;
}
QM_REGISTER_COOPERATIVE_KERNEL(qsim_test_warp_misuse)

// Without the cooperative registration its lanes cannot wait for each other.
extern "C" __global__ void qsim_test_warp_plain(int* out) {
  out[threadIdx.x] = __shfl_sync(QM_FULL_WARP, (int)threadIdx.x, 0);
}
QM_REGISTER_KERNEL(qsim_test_warp_plain)

namespace {

// What each intrinsic gives, from CUDA's description of it: a warp is 32 consecutive threads
// of the block, a shuffle works within segments of `width` lanes.
std::vector<long long> expected_exchange(const std::vector<long long>& in, unsigned blocks, unsigned threads,
                                         int width, int delta) {
  std::vector<long long> out(in.size() * kResults);
  for (unsigned b = 0; b < blocks; ++b) {
    for (unsigned t = 0; t < threads; ++t) {
      const unsigned warp = t / 32 * 32;
      const unsigned lanes = std::min(32u, threads - warp);
      const unsigned lane = t % 32;
      const auto at = [&](unsigned source_lane) { return in[b * threads + warp + source_lane]; };
      const unsigned segment = lane / width * width;
      long long* o = &out[(b * threads + t) * kResults];
      o[0] = at(segment + (3 * delta + 1) % width);
      o[1] = static_cast<int>(lane % width) >= delta ? at(lane - delta) : at(lane);
      o[2] = static_cast<int>(lane % width) + delta < width ? at(lane + delta) : at(lane);
      const unsigned x = lane ^ static_cast<unsigned>(delta);
      o[3] = x / width > lane / width ? at(lane) : at(x);  // a later segment gives its own value
      long long ballot = 0, any = 0, all = 1;
      for (unsigned l = 0; l < lanes; ++l) {
        if (at(l) % 3 == 0) ballot |= 1LL << l;
        if (at(l) % 7 == 0) any = 1;
        if (at(l) % 11 == 0) all = 0;
      }
      o[4] = ballot;
      o[5] = any;
      o[6] = all;
      const long long everyone = lanes == 32 ? 0xFFFFFFFFLL : (1LL << lanes) - 1;
      o[7] = everyone;
      o[8] = everyone & (lane % 2 ? 0xAAAAAAAALL : 0x55555555LL);
    }
  }
  return out;
}

struct ExchangeCase {
  Dim block;
  int width;
  int delta;
};

TEST(WarpIntrinsics, EveryIntrinsicMatchesAPlainLoop) {
  const ExchangeCase cases[] = {
      {{64}, 32, 1},  {{64}, 32, 5},  {{96}, 16, 3}, {{64}, 8, 2},  {{64}, 1, 1},
      {{52}, 4, 1},   // a partial last warp of 20 lanes, 5 whole segments
      {{8, 4, 2}, 32, 7},  // a 2-D block: warps follow threadIdx linearised x fastest
      {{20}, 4, 3},   // one partial warp only
  };
  const unsigned blocks = 3;
  for (const ExchangeCase& c : cases) {
    const unsigned threads = c.block.x * c.block.y * c.block.z;
    std::vector<long long> in(blocks * threads), out(in.size() * kResults, -1);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<long long>((i * 7919 + 13) % 1000) - 500;
    const long long* device_in = in.data();
    long long* device_out = out.data();
    testing::internal::CaptureStderr();
    EXPECT_EQ(launch(entry_for("qsim_test_warp_exchange"), {blocks}, c.block, 0,
                     {&device_in, &device_out, &c.width, &c.delta}),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<long long> want = expected_exchange(in, blocks, threads, c.width, c.delta);
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(out[i], want[i]) << threads << " threads, width " << c.width << ", delta " << c.delta << ": thread "
                                 << i / kResults % threads << " of block " << i / kResults / threads << ", result "
                                 << i % kResults;
    }
  }
}

TEST(WarpIntrinsics, ShufflesKeepEveryBit) {
  std::vector<double> d(64), od(64);
  std::vector<float> f(64), of(64);
  std::vector<int> i(64), oi(64);
  for (unsigned t = 0; t < 64; ++t) {
    const unsigned long long bits = 0x7FF0000000000001ULL + t * 0x10000000ULL;  // NaNs with payloads
    std::memcpy(&d[t], &bits, sizeof bits);
    f[t] = t % 2 ? -0.0f : 1.0f / static_cast<float>(t + 3);
    i[t] = t % 2 ? -2147483647 - 1 : static_cast<int>(t) * 33554431;
  }
  const double* dd = d.data();
  const float* df = f.data();
  const int* di = i.data();
  double* dod = od.data();
  float* dof = of.data();
  int* doi = oi.data();
  ASSERT_EQ(launch(entry_for("qsim_test_warp_types"), {1}, {64}, 0, {&dd, &df, &di, &dod, &dof, &doi}), 0);
  for (unsigned t = 0; t < 64; ++t) {
    EXPECT_EQ(std::memcmp(&od[t], &d[t ^ 1], sizeof(double)), 0) << t;
    const unsigned down = t % 32 == 31 ? t : t + 1;
    EXPECT_EQ(std::memcmp(&of[t], &f[down], sizeof(float)), 0) << t;
    EXPECT_EQ(oi[t], i[t % 32 == 0 ? t : t - 1]) << t;
  }
}

TEST(WarpIntrinsics, RecordsMoveWholeFromTheLaneAScalarShuffleReads) {
  for (int width : {32, 8}) {
    std::vector<TestRecord> in(64), up(64), down(64);
    for (int t = 0; t < 64; ++t) in[t] = TestRecord{t * 1.25, -t, t * 0.5f};
    const TestRecord* din = in.data();
    TestRecord* dup = up.data();
    TestRecord* ddown = down.data();
    ASSERT_EQ(launch(entry_for("qsim_test_warp_records"), {1}, {64}, 0, {&din, &dup, &ddown, &width}), 0);
    for (int t = 0; t < 64; ++t) {
      const int up_from = t % width >= 3 ? t - 3 : t;
      const int down_from = t % width + 5 < width ? t + 5 : t;
      EXPECT_EQ(std::memcmp(&up[t], &in[up_from], sizeof(TestRecord)), 0) << "width " << width << ", thread " << t;
      EXPECT_EQ(std::memcmp(&down[t], &in[down_from], sizeof(TestRecord)), 0) << "width " << width << ", thread " << t;
    }
  }
}

struct MisuseCase {
  WarpMisuse misuse;
  unsigned threads;
  std::vector<std::string> expected;  // fragments of the one-line report
};

std::string at_line(int offset) { return "warp_intrinsics_test.cpp:" + std::to_string(kMisuseLine + offset); }

TEST(WarpIntrinsics, MisusesFailTheLaunchWithOneLineNamingThem) {
  const std::string mask_rule = "every lane the mask names must reach the same call";
  const MisuseCase cases[] = {
      {kExitedLane, 64,
       {"synccheck: __shfl_sync() at " + at_line(8), "block (0,0,0), warp 0 (threads 0-31)",
        "lane 0 (thread (0,0,0)) waits there with mask 0xffffffff", "lane 5 (thread (5,0,0)) has exited", mask_rule}},
      {kLaneAtBarrier, 64,
       {"synccheck: __shfl_down_sync() at " + at_line(14), "warp 0 (threads 0-31)",
        "lane 3 (thread (3,0,0)) waits at __syncthreads() at " + at_line(12), mask_rule}},
      {kOtherShuffle, 32,
       {"synccheck: __shfl_xor_sync() at " + at_line(20), "lane 0 (thread (0,0,0)) waits there",
        "lane 16 (thread (16,0,0)) waits at __shfl_xor_sync() at " + at_line(22), mask_rule}},
      {kMaskDisagrees, 64,
       {"synccheck: __syncwarp() at " + at_line(26), "warp 0 (threads 0-31)",
        "lane 31 (thread (31,0,0)) passes mask 0xffffffff and lane 0 (thread (0,0,0)) mask 0x0001ffff",
        "the lanes that meet at a call must pass the same mask"}},
      {kOwnLaneLeftOut, 32,
       {"synccheck: __shfl_sync()", "lane 0 (thread (0,0,0)) calls it with mask 0xfffffffe",
        "which leaves out its own lane"}},
      {kReadsUnnamedLane, 64,
       {"synccheck: __shfl_down_sync()", "warp 0 (threads 0-31)",
        "lane 15 (thread (15,0,0)) reads lane 16, which mask 0x0000ffff leaves out"}},
      {kPartialWarpFullMask, 40,
       {"synccheck: __shfl_xor_sync()", "warp 1 (threads 32-39)",
        "lane 0 (thread (32,0,0)) passes mask 0xffffffff, which names lanes 8-31",
        "this warp of a 40-thread block does not have"}},
      {kBadWidth, 32,
       {"synccheck: __shfl_sync()", "lane 0 (thread (0,0,0)) passes width 12",
        "not a power of two from 1 to 32"}},
  };
  for (const MisuseCase& c : cases) {
    std::vector<int> out(c.threads, -1);
    int* device_out = out.data();
    const int misuse = c.misuse;
    for (unsigned blocks : {1u, 8u}) {
      testing::internal::CaptureStderr();
      const int status = launch(entry_for("qsim_test_warp_misuse"), {blocks}, {c.threads}, 0, {&device_out, &misuse});
      const std::string errors = testing::internal::GetCapturedStderr();
      EXPECT_EQ(status, 719) << "misuse " << misuse;
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "misuse " << misuse << ": one line\n" << errors;
      EXPECT_NE(errors.find("launch of 'qsim_test_warp_misuse' failed"), std::string::npos) << errors;
      for (const std::string& fragment : c.expected) {
        if (blocks > 1 && fragment.find("block (0,0,0)") != std::string::npos) continue;  // any block may report
        EXPECT_NE(errors.find(fragment), std::string::npos)
            << "misuse " << misuse << ": no \"" << fragment << "\" in\n" << errors;
      }
    }
  }

  std::vector<int> out(32);
  int* device_out = out.data();
  testing::internal::CaptureStderr();
  EXPECT_EQ(launch(entry_for("qsim_test_warp_plain"), {1}, {32}, 0, {&device_out}), 719);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("kernel 'qsim_test_warp_plain' reached __shfl_sync() but is registered without barriers"),
            std::string::npos)
      << errors;
}

}  // namespace
