// Row and column margins of matrix tensors (rowSums, colSums, rowMeans, colMeans, and
// max, min and prod per row or column for apply()) and max.col: each routine checks its arguments in order, runs the core operation
// (tensor/tensor_ops.h) and hands R the result.

#include <cstring>

#include "r/handles.h"
#include "r/interrupt_check.h"
#include "r/named_list.h"
#include "r/parse.h"
#include "r/r_access.h"
#include "r/r_bridge.h"
#include "r/routines.h"
#include "runtime/bring_up.h"
#include "tensor/tensor_ops.h"

SEXP C_quillmere_cuda_margins(SEXP handle, SEXP by_rows, SEXP na_rm, SEXP mean) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    if (x->shape.size() != 2) raise_host_error("Native CUDA row and column sums require a matrix tensor.");
    const bool rows = parse_logical_flag(by_rows, "Native CUDA margin `by_rows` must be TRUE or FALSE.");
    const bool remove = parse_logical_flag(na_rm, "Native CUDA margin `na_rm` must be TRUE or FALSE.");
    const bool average = parse_logical_flag(mean, "Native CUDA margin `mean` must be TRUE or FALSE.");
    poll_user_interrupt();
    return wrap_buffer(margins_tensor(*x, rows, remove, average));
  });
}

SEXP C_quillmere_cuda_margin_extremes(SEXP handle, SEXP by_rows, SEXP na_rm, SEXP op) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    if (x->shape.size() != 2) raise_host_error("Native CUDA row and column extremes require a matrix tensor.");
    const bool rows = parse_logical_flag(by_rows, "Native CUDA margin `by_rows` must be TRUE or FALSE.");
    const bool remove = parse_logical_flag(na_rm, "Native CUDA margin `na_rm` must be TRUE or FALSE.");
    int32_t code = -1;
    if (TYPEOF(op) == STRSXP && XLENGTH(op) == 1 && string_element(op, 0) != NA_STRING) {
      code = margin_extreme_code(CHAR(string_element(op, 0)));
    }
    if (code < 0) raise_host_error("Native CUDA margin `op` must be \"max\", \"min\" or \"prod\".");
    poll_user_interrupt();
    MarginExtremeResult result = margin_extremes_tensor(*x, rows, remove, code);
    const int32_t empty = result.empty;
    SEXP values = PROTECT(wrap_buffer(std::move(result.values)));
    SEXP count = PROTECT(r_call([&]() -> SEXP { return Rf_ScalarInteger(empty); }));
    SEXP list = named_list_of({"values", "empty"}, {values, count});
    UNPROTECT(2);
    return list;
  });
}

SEXP C_quillmere_cuda_max_col(SEXP handle, SEXP ties) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    if (x->shape.size() != 2) raise_host_error("Native CUDA max.col requires a matrix tensor.");
    int32_t method = -1;
    if (TYPEOF(ties) == STRSXP && XLENGTH(ties) == 1 && string_element(ties, 0) != NA_STRING) {
      const char* text = CHAR(string_element(ties, 0));
      if (std::strcmp(text, "first") == 0) method = QM_MAX_COL_FIRST;
      if (std::strcmp(text, "last") == 0) method = QM_MAX_COL_LAST;
      if (std::strcmp(text, "random") == 0) method = QM_MAX_COL_RANDOM;
    }
    if (method < 0) raise_host_error("Native CUDA max.col `ties` must be \"random\", \"first\" or \"last\".");
    poll_user_interrupt();
    MaxColResult result = max_col_tensor(*x, method);
    const bool any_tie = result.any_tie;
    SEXP index = PROTECT(wrap_buffer(std::move(result.index)));
    SEXP tied = PROTECT(result.tied ? wrap_buffer(std::move(result.tied)) : R_NilValue);
    SEXP flag = PROTECT(r_call([&]() -> SEXP { return Rf_ScalarLogical(any_tie ? TRUE : FALSE); }));
    SEXP list = named_list_of({"index", "tied", "any_tie"}, {index, tied, flag});
    UNPROTECT(3);
    return list;
  });
}
