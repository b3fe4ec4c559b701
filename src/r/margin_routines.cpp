// Row and column margins of matrix tensors (rowSums, colSums, rowMeans, colMeans): the
// routine checks its arguments in order, runs the core operation (tensor/tensor_ops.h) and
// hands R the result.

#include "r/handles.h"
#include "r/interrupt_check.h"
#include "r/parse.h"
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

