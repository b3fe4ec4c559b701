// Whole-tensor summaries for R's Summary group, mean(na.rm = TRUE) and which.max/which.min:
// the device's record of the values, which the R layer turns into base R's answer.

#include "r/handles.h"
#include "r/r_access.h"
#include "r/r_bridge.h"
#include "r/routines.h"
#include "r/interrupt_check.h"
#include "runtime/bring_up.h"
#include "tensor/summary.h"

// The record as doubles: first, second, integer sum, count, 0-based index, flags.
SEXP C_quillmere_cuda_summary(SEXP handle, SEXP op) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* input = get_buffer(handle);
    if (TYPEOF(op) != INTSXP || XLENGTH(op) != 1 || integer_data(op)[0] < 0 ||
        integer_data(op)[0] >= QM_SUMMARY_OPS) {
      raise_host_error("`op` must be a summary operation code.");
    }
    poll_user_interrupt();
    const SummaryRecord record = summarize_tensor(*input, integer_data(op)[0]);
    return r_call([&]() -> SEXP {
      SEXP out = Rf_allocVector(REALSXP, 6);
      double* values = REAL(out);
      values[0] = record.first;
      values[1] = record.second;
      values[2] = static_cast<double>(record.isum);
      values[3] = static_cast<double>(record.count);
      values[4] = static_cast<double>(record.index);
      values[5] = static_cast<double>(record.flags);
      return out;
    });
  });
}
