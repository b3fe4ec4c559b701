// The driver's allocation calls the product made, and what they would have cost on a GPU.
// On a real board cuMemAlloc takes tens of microseconds (more for large blocks, whose pages
// the driver maps), and cuMemFree as long again, besides waiting for all work queued on the
// device, so a library that allocates for every operation loses the overlap of host and
// device. The simulator does both at memory speed; it does not sleep, it adds the modelled
// time to a counter that tests and benchmarks read (qsim_memory_calls), so the effect of
// the product's block reuse shows.
#pragma once

#include <cstdint>

#include "core_export.h"

namespace qsim {

// The model: a fixed cost per call, plus the mapping of the block's 2 MiB pages for an
// allocation; a free also synchronises with the device, whose queued work the simulator has
// already run, so only the synchronisation's own latency is charged.
constexpr double kAllocSeconds = 25e-6;
constexpr double kAllocSecondsPerPage = 1e-6;
constexpr uint64_t kPageBytes = 2ull << 20;
constexpr double kFreeSeconds = 25e-6;
constexpr double kFreeSyncSeconds = 10e-6;

QSIM_CORE_API double modelled_alloc_seconds(uint64_t bytes);
QSIM_CORE_API double modelled_free_seconds();

// Counts a successful cuMemAlloc of `bytes`, or a successful cuMemFree.
QSIM_CORE_API void record_alloc_call(uint64_t bytes);
QSIM_CORE_API void record_free_call();

struct MemoryCallTotals {
  int64_t allocs;
  int64_t frees;
  double modelled_seconds;
};
QSIM_CORE_API MemoryCallTotals memory_calls();
QSIM_CORE_API void clear_memory_calls();

}  // namespace qsim
