// The simulated board and the driver's process-wide state: configuration, whether cuInit
// ran, the primary contexts, each thread's current context and the pending asynchronous
// error.
#pragma once

#include "core_export.h"
#include "qsim/cuda_abi.h"

namespace qsim {

constexpr int kDefaultDeviceCount = 1;
constexpr int kDefaultComputeMajor = 8;
constexpr int kMaxDevices = 64;

// Back to one device of compute capability 8.0 with the default memory size, with no
// armed fault, no pending or sticky error and an empty launch log: for tests, a broken
// context made anew. Allocations whose cuMemFree the broken context refused are freed, as
// destroying the context would free them; other live allocations stay, so that a test
// keeps what it still holds.
QSIM_CORE_API void reset_device();
QSIM_CORE_API void configure_device(int count, int cc_major, double memory_bytes);
QSIM_CORE_API int device_count();
QSIM_CORE_API int compute_major();

QSIM_CORE_API bool driver_initialised();
QSIM_CORE_API void mark_driver_initialised();

// The primary context of `device` (assumed valid); null otherwise.
QSIM_CORE_API CUcontext primary_context(int device);
QSIM_CORE_API bool is_primary_context(CUcontext ctx);
// The calling thread's current context, as the real driver keeps it per thread.
QSIM_CORE_API CUcontext current_context();
QSIM_CORE_API void set_current_context(CUcontext ctx);

// 0, CUDA_ERROR_NOT_INITIALIZED before cuInit, CUDA_ERROR_INVALID_CONTEXT when the
// calling thread has no current context, or the context's sticky error: the checks every
// memory, module, launch and synchronisation call makes first.
QSIM_CORE_API int require_context();

// The statuses the CUDA driver documents as leaving the context unusable ("any further
// CUDA work will return the same error"): 700 illegal address, 702 launch timeout, 710
// device-side assert, 714 hardware stack error, 715 illegal instruction, 716 misaligned
// address, 717 invalid address space, 718 invalid program counter, 719 launch failure.
QSIM_CORE_API bool breaks_context(int status);

// A fault of device work breaks the context for good, as on a GPU: from then on every call
// that needs the context returns `status`, until the context is destroyed (its primary
// context reset or released to zero; qsim_reset for tests). The first status is kept.
QSIM_CORE_API void raise_sticky_error(int status);
QSIM_CORE_API int sticky_error();

// cuMemFree on a broken context frees nothing; the allocation is given up by its owner and
// goes when the context is destroyed.
QSIM_CORE_API void abandon_allocation(CUdeviceptr ptr);

// Primary context reference counts (cuDevicePrimaryCtxRetain / Release). Releasing one
// that is not retained gives -1; otherwise the count left.
QSIM_CORE_API void retain_primary_context(int device);
QSIM_CORE_API int release_primary_context(int device);
// Destroys the (one) context's state: its errors, every allocation and every module. The
// handle stays usable, as a primary context is made anew at its next use.
QSIM_CORE_API void destroy_context();

// An error raised by work that ran "asynchronously" (a kernel fault); the first one is
// kept until a synchronising call takes it.
QSIM_CORE_API void raise_deferred_error(int status);
QSIM_CORE_API int take_deferred_error();

}  // namespace qsim
