// The clocks that time kernel threads when a launch is profiled.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

namespace qsim {

// The time-stamp counter: a few cycles to read, so that a launch of millions of threads of
// a few nanoseconds each can be timed thread by thread. Wall time: it keeps counting while
// the OS has the worker descheduled.
inline uint64_t thread_clock() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// thread_clock() ticks per nanosecond, measured once on first use.
double thread_clock_ticks_per_ns();

// CPU time the calling OS thread has run, in nanoseconds (a system call: read once per
// stretch of blocks, never per kernel thread).
uint64_t os_thread_cpu_ns();

}  // namespace qsim
