// A plain read-modify-write where an atomic belongs loses updates once threads of
// different blocks run at the same time, as they do on a GPU. With the "interleave" check on,
// even a small launch runs its blocks on two workers at once, so a stress test sees the lost
// update in the result (racecheck, when on, reports it outright); the atomic never loses one.
#include <gtest/gtest.h>

#include <vector>

#include "check_modes.h"
#include "kernel_support.h"
#include "launch_test_support.h"

using qsim_test::entry_for;
using qsim_test::launch;

extern "C" __global__ void qsim_test_count_into(unsigned* counter, int atomic, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    if (atomic) {
      atomicAdd(counter, 1u);
    } else {
      *(volatile unsigned*)counter += 1u;  // one load and one store each round, not hoisted
    }
  }
}
QM_REGISTER_KERNEL(qsim_test_count_into)

namespace {

TEST(LostUpdates, APlainIncrementFromManyBlocksLosesSomeAndTheAtomicNone) {
  qsim::set_check("interleave", true);
  // Few enough threads that the launch would run on one worker without the check.
  const unsigned blocks = 8, threads = 64;
  const int rounds = 20000;
  const unsigned want = blocks * threads * rounds;
  unsigned* device_counter = nullptr;

  unsigned counter = 0;
  device_counter = &counter;
  const int atomic = 1;
  ASSERT_EQ(launch(entry_for("qsim_test_count_into"), {blocks}, {threads}, 0, {&device_counter, &atomic, &rounds}), 0);
  EXPECT_EQ(counter, want);

  // The workers must overlap inside a read-modify-write; on a busy machine that may take a
  // few launches.
  unsigned lowest = want;
  const int plain = 0;
  for (int attempt = 0; attempt < 50 && lowest == want; ++attempt) {
    counter = 0;
    ASSERT_EQ(launch(entry_for("qsim_test_count_into"), {blocks}, {threads}, 0, {&device_counter, &plain, &rounds}),
              0);
    lowest = std::min(lowest, counter);
  }
  EXPECT_LT(lowest, want) << "no update was lost in 50 launches";
  qsim::set_check("interleave", false);
}

}  // namespace
