// The default stream as the host sees it: cuSOLVER decompositions and all but small cuBLAS
// products return as soon as their arguments are checked, and the work runs on the
// simulated device's own thread while the host goes on, as a GPU runs them. Everything else the
// simulator does (kernels, copies, allocation) waits for that work first, so the stream's
// order holds; cuStreamQuery asks without waiting. A host that abandons the wait (a user
// interrupt) can so get control back before a long decomposition ends.
//
// One piece of work is in flight at most: the next call waits for it.
#pragma once

#include <functional>

#include "core_export.h"

namespace qsim {

// Waits for the work in flight, then starts `work` on the device thread and returns.
QSIM_CORE_API void start_stream_work(std::function<void()> work);

// True when no work is in flight.
QSIM_CORE_API bool stream_idle();

// Blocks until no work is in flight. Called first by every entry point.
QSIM_CORE_API void wait_for_stream();

// True on the thread that started the work in flight while it runs: a fault of that thread
// on device memory is the host's, never the device work's.
QSIM_CORE_API bool is_host_thread_of_stream_work();

}  // namespace qsim
