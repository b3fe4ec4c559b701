// x[rows, cols] and x[rows, cols] <- value on matrix tensors: each routine checks its
// arguments in order, before anything is allocated, then runs the core operation
// (tensor/tensor_ops.h).

#include <algorithm>
#include <vector>

#include "r/handles.h"
#include "r/interrupt_check.h"
#include "r/parse.h"
#include "r/r_bridge.h"
#include "r/routines.h"
#include "runtime/bring_up.h"
#include "tensor/tensor_ops.h"

namespace {
struct Selection {
  std::vector<int32_t> rows;
  std::vector<int32_t> cols;
};

Selection parse_selection(const NativeBuffer& x, SEXP rows, SEXP cols) {
  if (x.shape.size() != 2) raise_host_error("Native CUDA submatrix indexing requires a matrix tensor.");
  Selection selection;
  selection.rows = parse_positions(rows, x.rows(), "row indices", "matrix's row count");
  selection.cols = parse_positions(cols, x.cols(), "column indices", "matrix's column count");
  return selection;
}
}  // namespace

SEXP C_quillmere_cuda_gather_2d(SEXP handle, SEXP rows, SEXP cols) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    const Selection selection = parse_selection(*x, rows, cols);
    return wrap_buffer(gather_submatrix(*x, selection.rows, selection.cols, poll_user_interrupt));
  });
}

namespace {

bool has_repeats(std::vector<int32_t> positions) {
  std::sort(positions.begin(), positions.end());
  return std::adjacent_find(positions.begin(), positions.end()) != positions.end();
}

}  // namespace

SEXP C_quillmere_cuda_scatter_2d(SEXP handle, SEXP rows, SEXP cols, SEXP value_handle) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    const Selection selection = parse_selection(*x, rows, cols);
    const NativeBuffer* value = get_buffer(value_handle);
    if (value->dtype != x->dtype) raise_host_error("Native CUDA replacement dtype must match the tensor dtype.");
    const uint64_t places = static_cast<uint64_t>(selection.rows.size()) * selection.cols.size();
    if (value->count != 1 && value->count != places) {
      raise_host_error("Native CUDA submatrix replacement must hold one value or one for each selected place.");
    }
    // One thread writes each place: a repeated row or column would have two threads store
    // to one value at once, in no set order (R's assignment in order goes through the
    // positional scatter, which keeps each place's last value).
    if (has_repeats(selection.rows) || has_repeats(selection.cols)) {
      raise_host_error("Native CUDA submatrix replacement rows and columns must not repeat.");
    }
    return wrap_buffer(scatter_submatrix(*x, selection.rows, selection.cols, *value, poll_user_interrupt));
  });
}
