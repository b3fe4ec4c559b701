// The registry of host twins: one record per kernel compiled from kernels/ (and per
// test-only kernel), filled before main() runs by the registrars of
// kernels/host_kernel_registrar.h through qm_host::register_kernel (host_execution.cpp).
#pragma once

#include <string>
#include <vector>

#include "host_execution.h"
#include "launch_engine.h"

namespace qsim {

struct KernelTwin {
  std::string name;
  std::vector<PtxParam> params;  // sizeof / alignof of each C++ parameter
  // Runs the kernel for the current thread, each argument read from args[i].
  qm_host::KernelTrampoline invoke;
  // Registered as using __syncthreads: its threads run as fibers.
  bool cooperative;
  // Runs a whole block of a kernel without barriers, or null.
  qm_host::BlockTrampoline run_block = nullptr;
  // The build of the kernel whose every memory access calls the instrumentation hooks
  // (global_checks.h), or null; for a kernel built only that way (a test's), both.
  qm_host::KernelTrampoline instrumented = nullptr;
};

// Called by qm_host::register_kernel during static initialisation. A second twin under an
// existing name is refused with a message: two kernels cannot share an entry name.
void register_kernel_twin(KernelTwin twin);

// The instrumented build of a kernel: joins the plain build's record (or makes the record).
void register_instrumented_twin(KernelTwin twin);

// Null when no twin of that name is registered.
const KernelTwin* find_kernel_twin(const std::string& name);

// Loads the instrumented builds of the kernels of kernels/ (libqsim_checked_twins.so beside
// the library this code is linked into, or the file QSIM_CHECKED_TWINS names) the first
// time it is called; false when they are not there. Call with no launch running.
bool load_instrumented_twins();

}  // namespace qsim
