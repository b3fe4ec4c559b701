// The library's own account of its device memory, as R sees it, and the self test that
// proves a failing routine gives back what it allocated.

#include <Rinternals.h>

#include "r/interrupt_check.h"
#include "r/named_list.h"
#include "r/r_access.h"
#include "r/r_bridge.h"
#include "r/routines.h"
#include "memory/device_memory.h"
#include "memory/device_pool.h"
#include "memory/memory_counters.h"
#include "runtime/cublas_api.h"
#include "runtime/status.h"
#include "runtime/bring_up.h"

SEXP C_quillmere_cuda_memory_tracker(SEXP reset) {
  return routine_boundary([&]() -> SEXP {
    const int reset_flag = scalar_logical(reset);
    if (reset_flag == NA_LOGICAL) raise_host_error("`reset` must be TRUE or FALSE.");
    settle_device_work();
    MemoryCounters& counters = memory_counters();
    const uint64_t current = counters.current.load();
    if (reset_flag) counters.peak.store(current);
    const uint64_t peak = counters.peak.load();
    return r_call([&]() -> SEXP {
      SEXP result = PROTECT(named_list({"current", "peak"}));
      SET_VECTOR_ELT(result, 0, Rf_ScalarReal(static_cast<double>(current)));
      SET_VECTOR_ELT(result, 1, Rf_ScalarReal(static_cast<double>(peak)));
      UNPROTECT(1);
      return result;
    });
  });
}

SEXP C_quillmere_cuda_test_inject_error(SEXP bytes) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas});
    const int n = scalar_integer(bytes);
    if (n == NA_INTEGER || n < 1) raise_host_error("`bytes` must be one positive integer.");
    poll_user_interrupt();
    DeviceBuffer held(static_cast<uint64_t>(n), 1);
    throw_cuda(CUDA_ERROR_OUT_OF_MEMORY, "injected cuMemAlloc");
    return R_NilValue;
  });
}

// What the pool of freed blocks holds (memory/device_pool.h), after giving it all back to
// the driver when `trim` is TRUE.
SEXP C_quillmere_cuda_device_pool(SEXP trim) {
  return routine_boundary([&]() -> SEXP {
    const int trim_flag = scalar_logical(trim);
    if (trim_flag == NA_LOGICAL) raise_host_error("`trim` must be TRUE or FALSE.");
    if (trim_flag && pool_held_blocks() > 0) {
      bring_up({Layer::Driver});
      settle_device_work();
      pool_trim();
    }
    const uint64_t bytes = pool_held_bytes();
    const uint64_t blocks = pool_held_blocks();
    return r_call([&]() -> SEXP {
      SEXP result = PROTECT(named_list({"bytes", "blocks"}));
      SET_VECTOR_ELT(result, 0, Rf_ScalarReal(static_cast<double>(bytes)));
      SET_VECTOR_ELT(result, 1, Rf_ScalarReal(static_cast<double>(blocks)));
      UNPROTECT(1);
      return result;
    });
  });
}
