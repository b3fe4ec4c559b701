// The simulator's checks that cost more than the rest, each on or off for the whole
// process. Each starts from an environment variable and can be switched at run time
// (qsim_set_check in the control API, for tests):
//
//   racecheck     shared-memory racecheck (block_runner.h), and with global checks the
//                 global-memory one; on unless QSIM_RACECHECK=off. Off only to measure what
//                 race tracking costs.
//   global        global-memory checks (global_checks.h): launches run the host twins built
//                 with every global load and store instrumented, which report unordered
//                 accesses of one word by different threads (racecheck) and reads and writes
//                 past an allocation's requested end that the alignment slack would hide
//                 (exact bounds). QSIM_GLOBAL_CHECKS=1; on in the test suite.
//   weak_memory   the cross-block memory model (weak_memory.h) for the buffers kernels
//                 declare with QM_CROSS_BLOCK: stores stay invisible to other blocks until
//                 the writer's __threadfence() or the launch's end, and a load that is not
//                 volatile may be served stale from its multiprocessor's cache. Launches
//                 run their blocks on one worker in a shuffled order. QSIM_WEAK_MEMORY=1; on
//                 in the test suite.
//   interleave    every launch of more than one block runs on at least two workers, however
//                 small, so that blocks' threads run at the same time and a lost update
//                 between them (a plain read-modify-write where an atomic belongs) shows in
//                 the result, as it would on a GPU; for stress tests. QSIM_INTERLEAVE=1.
#pragma once

#define QSIM_CHECKS_API __attribute__((visibility("default")))

namespace qsim {

QSIM_CHECKS_API bool racecheck_enabled();
QSIM_CHECKS_API bool global_checks_enabled();
QSIM_CHECKS_API bool weak_memory_enabled();
QSIM_CHECKS_API bool interleave_enabled();

// False for a name it does not know.
QSIM_CHECKS_API bool set_check(const char* name, bool on);

}  // namespace qsim
