// The record of accepted kernel launches that tests read through the control API, and the
// launch profile beside it: for each launch, the threads it ran, its time, and (with the
// profile switched on) the longest single thread's share of all threads' time.
#pragma once

#include "core_export.h"
#include "launch_engine.h"

namespace qsim {

// `seconds`: the launch's wall time; `times`: its threads' times when they were taken.
QSIM_CORE_API void record_launch(const char* kernel, const LaunchGeometry& geometry, double seconds = 0,
                                 const ThreadTimes* times = nullptr);
QSIM_CORE_API int launches_of(const char* kernel);
// Grid x, y, z, block x, y, z, dynamic shared bytes; zeros before any launch.
QSIM_CORE_API void last_launch(int geometry[7]);
QSIM_CORE_API void clear_launch_log();

// Whether launches time their threads. QSIM_PROFILE=1 in the environment switches it on
// from the start; off by default, as timing every thread costs a short kernel a good part
// of its time.
QSIM_CORE_API bool profiling();
QSIM_CORE_API void set_profiling(bool on);

// The profile keeps the last kMaxProfileRecords launches, oldest first.
constexpr int kMaxProfileRecords = 100000;
QSIM_CORE_API int launch_profile_size();
struct ProfileRecord {
  const char* kernel;  // lives as long as the process
  int geometry[7];     // as last_launch gives it
  double threads;      // grid x block
  double longest_share;  // NaN when the threads were not timed
  double seconds;
};
// Copies the oldest min(n, size) records.
QSIM_CORE_API int launch_profile(int n, ProfileRecord* out);
QSIM_CORE_API void clear_launch_profile();

}  // namespace qsim
