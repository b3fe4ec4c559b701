// Base R's Math functions, cumsum, cumprod, cummax, cummin and logical masks on dense tensors: each routine checks its
// arguments in order, runs the core operation (tensor/tensor_ops.h) and hands R the result
// with what R needs to warn as base R would.

#include <string>

#include "r/handles.h"
#include "r/interrupt_check.h"
#include "r/named_list.h"
#include "r/r_access.h"
#include "r/r_bridge.h"
#include "r/routines.h"
#include "runtime/bring_up.h"
#include "tensor/tensor_ops.h"

namespace {
// A tensor and a logical flag, as list(storage = , flag_name = ).
SEXP storage_and_flag(BufferOwner tensor, const char* flag_name, bool flag) {
  SEXP storage = PROTECT(wrap_buffer(std::move(tensor)));
  SEXP flag_value = PROTECT(r_call([&]() -> SEXP { return Rf_ScalarLogical(flag ? TRUE : FALSE); }));
  SEXP result = named_list_of({"storage", flag_name}, {storage, flag_value});
  UNPROTECT(2);
  return result;
}

const NativeBuffer* get_mask(SEXP handle, const NativeBuffer& x) {
  const NativeBuffer* mask = get_buffer(handle);
  if (mask->dtype != DType::Int32) raise_host_error("Native CUDA mask must be an integer tensor.");
  if (mask->count != x.count) raise_host_error("Native CUDA mask must have the tensor's length.");
  return mask;
}
}  // namespace

SEXP C_quillmere_cuda_unary(SEXP handle, SEXP op, SEXP param) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    if (TYPEOF(op) != STRSXP || XLENGTH(op) != 1 || string_element(op, 0) == NA_STRING) {
      raise_host_error("Native CUDA unary operation must be one character string.");
    }
    const int32_t code = unary_operator_code(CHAR(string_element(op, 0)));
    if (code < 0) raise_host_error("Unsupported native CUDA unary operation.");
    if (TYPEOF(param) != REALSXP || XLENGTH(param) != 1) {
      raise_host_error("Native CUDA unary parameter must be one double.");
    }
    const double value = real_data(param)[0];
    poll_user_interrupt();
    UnaryResult result = unary_tensor(*x, code, value);
    return storage_and_flag(std::move(result.tensor), "nan_made", result.nan_made);
  });
}

SEXP C_quillmere_cuda_cumsum(SEXP handle) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    poll_user_interrupt();
    CumsumResult result = cumsum_tensor(*x);
    return storage_and_flag(std::move(result.tensor), "overflow", result.overflow);
  });
}

SEXP C_quillmere_cuda_cumulative(SEXP handle, SEXP op) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    if (TYPEOF(op) != STRSXP || XLENGTH(op) != 1 || string_element(op, 0) == NA_STRING) {
      raise_host_error("Native CUDA cumulative operation must be one character string.");
    }
    const int32_t code = cumulative_operator_code(CHAR(string_element(op, 0)));
    if (code < 0) raise_host_error("Unsupported native CUDA cumulative operation.");
    poll_user_interrupt();
    return wrap_buffer(cumulative_tensor(*x, code));
  });
}

SEXP C_quillmere_cuda_mask_select(SEXP handle, SEXP mask_handle) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    const NativeBuffer* mask = get_mask(mask_handle, *x);
    poll_user_interrupt();
    BufferOwner result = masked_select(*x, *mask);
    if (!result) return R_NilValue;
    const double count = static_cast<double>(result->count);
    SEXP storage = PROTECT(wrap_buffer(std::move(result)));
    SEXP count_value = PROTECT(r_call([&]() -> SEXP { return Rf_ScalarReal(count); }));
    SEXP list = named_list_of({"storage", "count"}, {storage, count_value});
    UNPROTECT(2);
    return list;
  });
}

SEXP C_quillmere_cuda_mask_assign(SEXP handle, SEXP mask_handle, SEXP value_handle) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(handle);
    const NativeBuffer* mask = get_mask(mask_handle, *x);
    const NativeBuffer* value = get_buffer(value_handle);
    if (value->dtype != x->dtype) raise_host_error("Native CUDA replacement dtype must match the tensor dtype.");
    poll_user_interrupt();
    MaskAssignResult result = masked_assign(*x, *mask, *value);
    return storage_and_flag(std::move(result.tensor), "partial_recycle", result.partial_recycle);
  });
}
