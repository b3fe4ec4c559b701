// The control API that tests (C++ and R through .C) use to shape the simulated device,
// arm failures and read what the product did. Every argument is a pointer so that R's
// .C can call these directly after dyn.load of the driver file.
#include "core_export.h"
#include "device_memory.h"
#include "device_state.h"
#include "device_stream.h"
#include "fault_injection.h"
#include "initcheck.h"
#include "check_modes.h"
#include "launch_log.h"
#include "memory_calls.h"
#include "solver_log.h"

#include <vector>

using namespace qsim;

// Also a broken context made anew, as destroying it would (device_state.h says what stays).
QSIM_EXPORT void qsim_reset(void) {
  wait_for_stream();
  reset_device();
}

QSIM_EXPORT void qsim_set_device(int* count, int* cc_major, double* memory_bytes) {
  configure_device(*count, *cc_major, *memory_bytes);
}

QSIM_EXPORT void qsim_fail_alloc(int* after, int* status) {
  arm_fault(FaultSite::alloc, *after, *status, false);
}

QSIM_EXPORT void qsim_fail_copy(int* after, int* status) {
  arm_fault(FaultSite::copy, *after, *status, false);
}

QSIM_EXPORT void qsim_fail_launch(int* after, int* status, int* deferred) {
  arm_fault(FaultSite::launch, *after, *status, *deferred != 0);
}

QSIM_EXPORT void qsim_fail_blas(int* after, int* status) {
  arm_fault(FaultSite::blas, *after, *status, false);
}

QSIM_EXPORT void qsim_fail_solver(int* after, int* status) {
  arm_fault(FaultSite::solver, *after, *status, false);
}

QSIM_EXPORT void qsim_solver_info(int* info) { arm_solver_info(*info); }

QSIM_EXPORT void qsim_fail_call(char** name, int* status) { arm_call_fault(*name, *status); }

QSIM_EXPORT void qsim_live(double* bytes, int* count) {
  const LiveTotals live = device_live();
  *bytes = static_cast<double>(live.bytes);
  *count = live.count;
}

QSIM_EXPORT void qsim_launches(char** kernel, int* count) { *count = launches_of(*kernel); }

QSIM_EXPORT void qsim_last_launch(int* geometry) { last_launch(geometry); }

// Strict initcheck on (1) or off (0); QSIM_INITCHECK=strict sets the starting value. Only
// allocations made while it is on are tracked.
QSIM_EXPORT void qsim_set_initcheck(int* strict) { set_initcheck_strict(*strict != 0); }

// The context's sticky error (700 after an illegal access, 719 after a failed launch, or
// another status that breaks a context), 0 while it works.
QSIM_EXPORT void qsim_sticky_error(int* status) { *status = sticky_error(); }

// One of the costlier checks on (1) or off (0), by name: "racecheck", "global" or
// "weak_memory" (launch/check_modes.h; the environment sets where each starts). *known is 0
// for a name the simulator does not know.
QSIM_EXPORT void qsim_set_check(char** name, int* on, int* known) { *known = set_check(*name, *on != 0) ? 1 : 0; }

// The launch profile: QSIM_PROFILE=1 or qsim_set_profile(1) times every kernel thread.
QSIM_EXPORT void qsim_set_profile(int* on) { set_profiling(*on != 0); }

QSIM_EXPORT void qsim_launch_profile_size(int* count) { *count = launch_profile_size(); }

// The oldest *n records (at most), and in *n how many were written: for record i, its
// kernel, geometry[7 i .. 7 i + 6] as qsim_last_launch gives it, the threads run, the
// longest thread's share of all threads' time (NaN when the launch ran unprofiled) and the
// launch's seconds.
QSIM_EXPORT void qsim_launch_profile(int* n, char** kernel, int* geometry, double* threads, double* share,
                                     double* seconds) {
  std::vector<ProfileRecord> records(*n > 0 ? *n : 0);
  const int got = launch_profile(static_cast<int>(records.size()), records.data());
  for (int i = 0; i < got; ++i) {
    kernel[i] = const_cast<char*>(records[i].kernel);
    for (int j = 0; j < 7; ++j) geometry[7 * i + j] = records[i].geometry[j];
    threads[i] = records[i].threads;
    share[i] = records[i].longest_share;
    seconds[i] = records[i].seconds;
  }
  *n = got;
}

QSIM_EXPORT void qsim_clear_launch_profile(void) { clear_launch_profile(); }

// The successful cuMemAlloc and cuMemFree calls since the last reset, and the seconds they
// would have taken on a GPU (memory_calls.h says how that is modelled).
QSIM_EXPORT void qsim_memory_calls(int* allocs, int* frees, double* modelled_seconds) {
  const MemoryCallTotals totals = memory_calls();
  *allocs = static_cast<int>(totals.allocs);
  *frees = static_cast<int>(totals.frees);
  *modelled_seconds = totals.modelled_seconds;
}

QSIM_EXPORT void qsim_clear_memory_calls(void) { clear_memory_calls(); }

// The gesvd workspace (doubles) the last cusolverDnDgesvd_bufferSize asked for.
QSIM_EXPORT void qsim_last_gesvd_workspace(int* lwork) { *lwork = last_gesvd_workspace(); }
