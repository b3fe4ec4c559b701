// Atomics while blocks run in parallel on several workers: every update must land.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

#include "kernel_support.h"
#include "launch_test_support.h"

using qsim_test::entry_for;
using qsim_test::launch;

struct Histogram {
  int counts[64];
  double sums[64];
  u64 total;
  int max_key;
  int min_key;
  unsigned first_claim[64];  // the winner of a compare-and-swap race per bin
};

extern "C" __global__ void qsim_test_histogram(const int* keys, const double* values, u64 n,
                                               Histogram* h, unsigned* claims_won) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (i >= n) return;
  const int bin = keys[i] & 63;
  atomicAdd(&h->counts[bin], 1);
  atomicAdd(&h->sums[bin], values[i]);
  atomicAdd(&h->total, (u64)keys[i]);
  atomicMax(&h->max_key, keys[i]);
  atomicMin(&h->min_key, keys[i]);
  if (atomicCAS(&h->first_claim[bin], 0xFFFFFFFFu, (unsigned)i) == 0xFFFFFFFFu) {
    atomicAdd(claims_won, 1u);
  }
}
QM_REGISTER_KERNEL(qsim_test_histogram)

TEST(KernelAtomics, HistogramUnderParallelBlocksEqualsAPlainLoop) {
  const u64 n = 300000;
  std::vector<int> keys(n);
  std::vector<double> values(n);
  std::mt19937 rng(3);
  for (u64 i = 0; i < n; ++i) {
    keys[i] = static_cast<int>(rng() % 100000) - 20000;
    values[i] = static_cast<double>(rng() % 4096) / 8.0;  // eighths: any order sums exactly
  }
  Histogram h{};
  h.max_key = INT_MIN;
  h.min_key = INT_MAX;
  for (unsigned& c : h.first_claim) c = 0xFFFFFFFFu;
  unsigned claims_won = 0;

  const int* device_keys = keys.data();
  const double* device_values = values.data();
  Histogram* device_h = &h;
  unsigned* device_claims = &claims_won;
  const unsigned threads = 128;
  const unsigned blocks = static_cast<unsigned>((n + threads - 1) / threads);
  ASSERT_EQ(launch(entry_for("qsim_test_histogram"), {blocks}, {threads}, 0,
                   {&device_keys, &device_values, &n, &device_h, &device_claims}),
            0);

  Histogram want{};
  want.max_key = INT_MIN;
  want.min_key = INT_MAX;
  for (u64 i = 0; i < n; ++i) {
    const int bin = keys[i] & 63;
    ++want.counts[bin];
    want.sums[bin] += values[i];
    want.total += static_cast<u64>(keys[i]);
    want.max_key = std::max(want.max_key, keys[i]);
    want.min_key = std::min(want.min_key, keys[i]);
  }
  unsigned bins_used = 0;
  for (int b = 0; b < 64; ++b) {
    EXPECT_EQ(h.counts[b], want.counts[b]) << "bin " << b;
    EXPECT_EQ(h.sums[b], want.sums[b]) << "bin " << b;
    if (want.counts[b] == 0) continue;
    ++bins_used;
    ASSERT_LT(h.first_claim[b], n) << "bin " << b;
    EXPECT_EQ(keys[h.first_claim[b]] & 63, b) << "the claim went to a key of another bin";
  }
  EXPECT_EQ(h.total, want.total);
  EXPECT_EQ(h.max_key, want.max_key);
  EXPECT_EQ(h.min_key, want.min_key);
  EXPECT_EQ(claims_won, bins_used) << "exactly one compare-and-swap wins per bin";
}
