// Failures that tests arm through the control API. Every armed failure fires once.
#pragma once

#include "core_export.h"
#include "device_stream.h"

namespace qsim {

// The call families a countdown can target. A countdown counts the calls of its family
// that pass the library's own argument checks, i.e. the calls that would do work.
enum class FaultSite { alloc, copy, launch, blas, solver };

struct Fault {
  int status;
  bool deferred;  // launches only: report at the next synchronising call instead
};

// Lets `after` calls of the family pass, then fails the next one. after < 0 disarms.
QSIM_CORE_API void arm_fault(FaultSite site, int after, int status, bool deferred);
// Counts this call; true (and the fault) when it is the one to fail.
QSIM_CORE_API bool take_fault(FaultSite site, Fault* fault);

// The next call of the entry point exported under `name` returns `status`.
QSIM_CORE_API void arm_call_fault(const char* name, int status);
QSIM_CORE_API bool take_call_fault(const char* name, int* status);

// The next cusolverDnDgesvd reports this devInfo whatever LAPACK said.
QSIM_CORE_API void arm_solver_info(int info);
QSIM_CORE_API bool take_solver_info(int* info);

QSIM_CORE_API void clear_faults();

}  // namespace qsim

// First statement of every exported entry point: waits for the stream's work in flight
// (device_stream.h), so that every call sees the device as the stream's order leaves it,
// then returns the status armed for it by qsim_fail_call, if any (the entry point is named
// by its own function name).
#define QSIM_HONOUR_ARMED_CALL_FAULT()                                              \
  do {                                                                              \
    ::qsim::wait_for_stream();                                                      \
    int armed_status_;                                                              \
    if (::qsim::take_call_fault(__func__, &armed_status_)) return armed_status_;    \
  } while (0)
