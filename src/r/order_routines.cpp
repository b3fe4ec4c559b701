// Sorting and what is built on it, on dense tensors: order, taking values at positions,
// duplicated, %in% and tabulate. Each routine checks its arguments in order, runs its
// device work (tensor/order.cpp) and returns a new tensor; the values never leave the
// device.

#include <string>

#include "r/handles.h"
#include "r/interrupt_check.h"
#include "r/r_access.h"
#include "r/r_bridge.h"
#include "r/routines.h"
#include "runtime/bring_up.h"
#include "tensor/tensor_ops.h"

namespace {
// A strict TRUE or FALSE, without coercion.
bool parse_flag(SEXP value, const char* name) {
  const int flag = TYPEOF(value) == LGLSXP && XLENGTH(value) == 1 ? logical_data(value)[0] : NA_LOGICAL;
  if (flag == NA_LOGICAL) raise_host_error(std::string("`") + name + "` must be TRUE or FALSE.");
  return flag != 0;
}
}  // namespace

SEXP C_quillmere_cuda_order(SEXP handle, SEXP decreasing) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    const bool down = parse_flag(decreasing, "decreasing");
    poll_user_interrupt();
    return wrap_buffer(order_tensor(*x, down));
  });
}

SEXP C_quillmere_cuda_take(SEXP handle, SEXP positions_handle) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    const NativeBuffer* positions = get_buffer(positions_handle);
    if (positions->dtype != DType::Int32) raise_host_error("Native CUDA positions must be an integer tensor.");
    poll_user_interrupt();
    return wrap_buffer(take_tensor(*x, *positions));
  });
}

SEXP C_quillmere_cuda_duplicated(SEXP handle, SEXP from_last) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    const bool backwards = parse_flag(from_last, "from_last");
    poll_user_interrupt();
    return wrap_buffer(duplicated_tensor(*x, backwards));
  });
}

SEXP C_quillmere_cuda_match_in(SEXP x_handle, SEXP table_handle) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(x_handle);
    const NativeBuffer* table = get_buffer(table_handle);
    if (x->dtype != table->dtype) raise_host_error("Native CUDA %in% operands must have the same dtype.");
    poll_user_interrupt();
    return wrap_buffer(match_in_tensor(*x, *table));
  });
}

SEXP C_quillmere_cuda_tabulate(SEXP handle, SEXP nbins) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* bins = get_buffer(handle);
    if (bins->dtype != DType::Int32) raise_host_error("Native CUDA tabulate requires an integer tensor.");
    if (TYPEOF(nbins) != INTSXP || XLENGTH(nbins) != 1 || integer_data(nbins)[0] == NA_INTEGER ||
        integer_data(nbins)[0] < 1) {
      raise_host_error("`nbins` must be one positive integer.");
    }
    const int32_t count = integer_data(nbins)[0];
    poll_user_interrupt();
    return wrap_buffer(tabulate_tensor(*bins, count));
  });
}
