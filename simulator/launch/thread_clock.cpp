/*
 * Converts thread_clock() ticks to nanoseconds by timing them once against steady_clock, and reads
 * the calling OS thread's CPU time through clock_gettime.
 */
#include "thread_clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace qsim {

double thread_clock_ticks_per_ns() {
  static const double ticks_per_ns = [] {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const uint64_t c0 = thread_clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t c1 = thread_clock();
    const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    // Ticks over elapsed nanoseconds: 15000000 ticks in 5000000 ns gives 3.0; if the counter did
    // not advance, 1.0.
    return ns > 0 && c1 > c0 ? static_cast<double>(c1 - c0) / ns : 1.0;
  }();
  return ticks_per_ns;
}

uint64_t os_thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace qsim
