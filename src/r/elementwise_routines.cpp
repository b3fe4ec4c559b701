// Element-wise arithmetic, comparison and ifelse with R's recycling: each routine checks its
// arguments in order, then hands the work to the core (tensor/tensor_ops.h). The R methods
// settle types, shapes and R's warnings; these routines take operands already brought to one
// dtype.

#include <string>

#include "r/handles.h"
#include "r/interrupt_check.h"
#include "r/named_list.h"
#include "r/parse.h"
#include "r/r_access.h"
#include "r/r_bridge.h"
#include "r/routines.h"
#include "runtime/bring_up.h"
#include "tensor/tensor_ops.h"

namespace {

// A tensor operand (recycled over `length` values, which it must divide into no more than)
// or, for NULL, the one number in `value`.
Recycled parse_recycled(SEXP handle, SEXP value, DType dtype, uint64_t length, const char* name) {
  Recycled operand;
  if (handle != R_NilValue) {
    operand.tensor = get_buffer(handle);
    if (operand.tensor->dtype != dtype) raise_host_error(std::string("`") + name + "` must have the operands' dtype.");
    if (operand.tensor->count > length) raise_host_error(std::string("`") + name + "` must not be longer than the tensor.");
    return operand;
  }
  if (TYPEOF(value) != REALSXP || XLENGTH(value) != 1) {
    raise_host_error(std::string("`") + name + "` must be a tensor or one double value.");
  }
  operand.value = real_data(value)[0];
  return operand;
}

int32_t parse_code(SEXP op, int32_t (*lookup)(const char*)) {
  if (TYPEOF(op) != STRSXP || XLENGTH(op) != 1 || string_element(op, 0) == NA_STRING) {
    raise_host_error("Native CUDA element-wise operation must be one character string.");
  }
  const int32_t code = lookup(CHAR(string_element(op, 0)));
  if (code < 0) raise_host_error("Unsupported native CUDA element-wise operation.");
  return code;
}

bool parse_flag(SEXP value, const char* name) {
  const int flag = TYPEOF(value) == LGLSXP && XLENGTH(value) == 1 ? logical_data(value)[0] : NA_LOGICAL;
  if (flag == NA_LOGICAL) raise_host_error(std::string("`") + name + "` must be TRUE or FALSE.");
  return flag != 0;
}

Shape parse_result_shape(SEXP shape_arg, const NativeBuffer& a) {
  const Shape shape = parse_shape(shape_arg);
  if (shape.count != a.count) raise_host_error("Native CUDA element-wise result shape must match the tensor's length.");
  return shape;
}

}  // namespace

SEXP C_quillmere_cuda_arith(SEXP a_handle, SEXP b_handle, SEXP value, SEXP op, SEXP swapped, SEXP shape_arg,
                            SEXP dtype_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* a = get_buffer(a_handle);
    const DType dtype = parse_dtype(dtype_arg);
    if (dtype != a->dtype && !(a->dtype == DType::Int32 && dtype == DType::Float64)) {
      raise_host_error("Native CUDA element-wise result dtype must be the tensor's, or float64 for an integer tensor.");
    }
    const Recycled b = parse_recycled(b_handle, value, dtype, a->count, "b");
    const int32_t code = parse_code(op, arith_operator_code);
    if (dtype == DType::Int32 && (code == 3 || code == 4)) {
      raise_host_error("Native CUDA integer `/` and `^` must be promoted before execution.");
    }
    const bool swap = parse_flag(swapped, "swapped");
    const Shape shape = parse_result_shape(shape_arg, *a);
    poll_user_interrupt();
    bool overflow = false;
    SEXP storage = PROTECT(wrap_buffer(arith_tensor(*a, b, code, swap, shape, dtype, &overflow)));
    SEXP result = r_call([&]() -> SEXP {
      SEXP list = PROTECT(named_list({"storage", "overflow"}));
      SET_VECTOR_ELT(list, 0, storage);
      SET_VECTOR_ELT(list, 1, Rf_ScalarLogical(overflow));
      UNPROTECT(1);
      return list;
    });
    UNPROTECT(1);
    return result;
  });
}

SEXP C_quillmere_cuda_compare(SEXP a_handle, SEXP b_handle, SEXP value, SEXP op, SEXP swapped, SEXP shape_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* a = get_buffer(a_handle);
    const int32_t code = parse_code(op, compare_operator_code);
    // The tests of one tensor ("!", is.na, ...) take no second operand.
    const Recycled b = code >= 8 ? Recycled{} : parse_recycled(b_handle, value, a->dtype, a->count, "b");
    const bool swap = parse_flag(swapped, "swapped");
    const Shape shape = parse_result_shape(shape_arg, *a);
    poll_user_interrupt();
    return wrap_buffer(compare_tensor(*a, b, code, swap, shape));
  });
}

SEXP C_quillmere_cuda_ifelse(SEXP test_handle, SEXP yes_handle, SEXP no_handle, SEXP yes_value, SEXP no_value,
                             SEXP dtype_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* test = get_buffer(test_handle);
    if (test->dtype != DType::Int32) raise_host_error("`test` must be a logical tensor.");
    const DType dtype = parse_dtype(dtype_arg);
    const Recycled yes = parse_recycled(yes_handle, yes_value, dtype, test->count, "yes");
    const Recycled no = parse_recycled(no_handle, no_value, dtype, test->count, "no");
    poll_user_interrupt();
    return wrap_buffer(ifelse_tensor(*test, yes, no, dtype));
  });
}
