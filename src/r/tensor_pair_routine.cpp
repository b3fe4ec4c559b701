// The commonest element-wise call, two float64 tensors of one shape without names (`a + b`),
// whole in one routine: it checks the two objects, runs the kernel and builds the result
// object itself. Done in R, the checks, the error handler and the object cost several times
// the device work of a small operation. Anything out of the ordinary (another dtype, names,
// a released or restored handle, a lost device, kernels not loaded yet) gives NULL, and the
// R method then takes its general path, which says what is wrong.

#include <cstring>

#include "r/handles.h"
#include "r/interrupt_check.h"
#include "r/parse.h"
#include "r/r_bridge.h"
#include "r/routines.h"
#include "runtime/bring_up.h"
#include "runtime/device_loss.h"
#include "runtime/kernel_module.h"
#include "tensor/tensor_ops.h"

namespace {

struct TensorSlots {
  SEXP handle, shape, dtype, has_dim, logical, axis_names, value_names;
};

// An S4 slot holding NULL is stored as this symbol.
bool null_slot(SEXP value) {
  static SEXP pseudo_null = Rf_install("\001NULL\001");
  return value == R_NilValue || value == pseudo_null;
}

TensorSlots slots_of(SEXP x) {
  static SEXP handle = Rf_install("handle"), shape = Rf_install("shape"), dtype = Rf_install("dtype"),
              has_dim = Rf_install("has_dim"), logical = Rf_install("logical"), axis_names = Rf_install("axis_names"),
              value_names = Rf_install("value_names");
  return {Rf_getAttrib(x, handle),  Rf_getAttrib(x, shape),      Rf_getAttrib(x, dtype),
          Rf_getAttrib(x, has_dim), Rf_getAttrib(x, logical),    Rf_getAttrib(x, axis_names),
          Rf_getAttrib(x, value_names)};
}

bool is_flag(SEXP value) { return TYPEOF(value) == LGLSXP && XLENGTH(value) == 1 && LOGICAL(value)[0] != NA_LOGICAL; }

// A float64 tensor without names whose handle holds a buffer.
bool plain_float64(const TensorSlots& s) {
  return TYPEOF(s.handle) == EXTPTRSXP && R_ExternalPtrAddr(s.handle) != nullptr && TYPEOF(s.dtype) == STRSXP &&
         XLENGTH(s.dtype) == 1 && std::strcmp(CHAR(STRING_ELT(s.dtype, 0)), "float64") == 0 &&
         TYPEOF(s.shape) == INTSXP && is_flag(s.has_dim) && null_slot(s.axis_names) && null_slot(s.value_names);
}

bool same_shape(const TensorSlots& a, const TensorSlots& b) {
  return XLENGTH(a.shape) == XLENGTH(b.shape) &&
         std::memcmp(INTEGER(a.shape), INTEGER(b.shape), sizeof(int) * XLENGTH(a.shape)) == 0 &&
         LOGICAL(a.has_dim)[0] == LOGICAL(b.has_dim)[0];
}

}  // namespace

SEXP C_quillmere_cuda_tensor_pair_arith(SEXP e1, SEXP e2, SEXP op, SEXP template_object) {
  return routine_boundary([&]() -> SEXP {
    if (!IS_S4_OBJECT(e1) || !IS_S4_OBJECT(e2) || !IS_S4_OBJECT(template_object) || TYPEOF(op) != STRSXP ||
        XLENGTH(op) != 1) {
      return R_NilValue;
    }
    const TensorSlots a = slots_of(e1), b = slots_of(e2);
    if (!plain_float64(a) || !plain_float64(b) || !same_shape(a, b)) return R_NilValue;
    const int32_t code = arith_operator_code(CHAR(STRING_ELT(op, 0)));
    // %% warns where a quotient loses precision, and pmax/pmin keep the first operand's
    // names: the R method does those.
    if (code < 0 || code == 5 || code > 6) return R_NilValue;
    if (device_loss().lost || kernel_module().module == nullptr) return R_NilValue;
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(a.handle);
    Recycled y;
    y.tensor = get_buffer(b.handle);
    const Shape shape = parse_shape(a.shape);
    if (x->dtype != DType::Float64 || y.tensor->dtype != DType::Float64 || shape.count != x->count ||
        y.tensor->count != x->count) {
      return R_NilValue;
    }
    poll_user_interrupt();
    bool overflow = false;
    SEXP storage = PROTECT(wrap_buffer(
        retrying_out_of_memory([&] { return arith_tensor(*x, y, code, false, shape, DType::Float64, &overflow); })));
    SEXP result = r_call([&]() -> SEXP {
      static SEXP handle = Rf_install("handle"), shape = Rf_install("shape"), dtype = Rf_install("dtype"),
                  has_dim = Rf_install("has_dim"), logical = Rf_install("logical"), state = Rf_install("state");
      SEXP out = PROTECT(Rf_shallow_duplicate(template_object));
      Rf_setAttrib(out, handle, storage);
      Rf_setAttrib(out, shape, a.shape);
      Rf_setAttrib(out, dtype, a.dtype);
      Rf_setAttrib(out, has_dim, a.has_dim);
      Rf_setAttrib(out, logical, Rf_ScalarLogical(FALSE));
      Rf_setAttrib(out, state, R_NewEnv(R_EmptyEnv, FALSE, 0));
      UNPROTECT(1);
      return out;
    });
    UNPROTECT(1);
    return result;
  });
}
