// crossprod/tcrossprod, scale, cov/cor and cbind/rbind: argument checks, then the core
// (linalg/linalg.h), then R values. The R layer promotes operands to a common dtype first.

#include <string>
#include <utility>
#include <vector>

#include "linalg/linalg.h"
#include "r/handles.h"
#include "r/interrupt_check.h"
#include "r/named_list.h"
#include "r/r_access.h"
#include "r/r_bridge.h"
#include "r/r_values.h"
#include "r/routines.h"
#include "runtime/bring_up.h"

namespace {

bool is_floating(DType dtype) { return dtype == DType::Float64 || dtype == DType::Float32; }

const NativeBuffer* float64_matrix(SEXP handle, const char* routine) {
  const NativeBuffer* x = get_buffer(handle);
  if (x->dtype != DType::Float64 || x->shape.size() != 2) {
    raise_host_error(std::string("Native CUDA ") + routine + " requires one float64 matrix.");
  }
  return x;
}

// A centre or scale argument: FALSE (none), TRUE (computed) or p doubles (given).
ColumnSetting column_setting(SEXP value, int32_t p, const char* name, std::vector<double>& given) {
  if (TYPEOF(value) == LGLSXP && XLENGTH(value) == 1 && logical_data(value)[0] != NA_LOGICAL) {
    return logical_data(value)[0] ? ColumnSetting::Computed : ColumnSetting::None;
  }
  if (TYPEOF(value) == REALSXP && XLENGTH(value) == p) {
    const double* values = real_data(value);
    given.assign(values, values + p);
    return ColumnSetting::Given;
  }
  raise_host_error(std::string("`") + name + "` must be TRUE, FALSE or one number per column.");
}

}  // namespace

SEXP C_quillmere_cuda_crossprod(SEXP a_handle, SEXP b_handle, SEXP transpose_left_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas});
    const NativeBuffer* a = get_buffer(a_handle);
    const NativeBuffer* b = get_buffer(b_handle);
    if (a->dtype != b->dtype || !is_floating(a->dtype)) {
      raise_host_error("Native CUDA crossprod requires matching float32 or float64 tensors.");
    }
    const int transpose_left = scalar_logical(transpose_left_arg);
    if (transpose_left == NA_LOGICAL) raise_host_error("`transpose_left` must be TRUE or FALSE.");
    const bool conformable = a->shape.size() == 2 && b->shape.size() == 2 &&
                             (transpose_left ? a->rows() == b->rows() : a->cols() == b->cols());
    if (!conformable) raise_host_error("Native CUDA matrix dimensions are not conformable.");
    poll_user_interrupt();
    return wrap_buffer(crossprod_tensors(*a, *b, transpose_left != 0));
  });
}

SEXP C_quillmere_cuda_scale(SEXP handle, SEXP center_arg, SEXP scale_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = float64_matrix(handle, "scale");
    std::vector<double> center_values;
    std::vector<double> scale_values;
    const ColumnSetting center = column_setting(center_arg, x->cols(), "center", center_values);
    const ColumnSetting scale = column_setting(scale_arg, x->cols(), "scale", scale_values);
    poll_user_interrupt();
    ScaleResult scaled = scale_tensor(*x, center, center_values, scale, scale_values);
    SEXP storage = PROTECT(wrap_buffer(std::move(scaled.values)));
    SEXP center_r = PROTECT(center == ColumnSetting::Computed ? doubles_to_r(scaled.center) : R_NilValue);
    SEXP scale_r = PROTECT(scale == ColumnSetting::Computed ? doubles_to_r(scaled.scale) : R_NilValue);
    SEXP result = named_list_of({"storage", "center", "scale"}, {storage, center_r, scale_r});
    UNPROTECT(3);
    return result;
  });
}

SEXP C_quillmere_cuda_covariance(SEXP handle, SEXP correlation_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = float64_matrix(handle, "covariance");
    const int correlation = scalar_logical(correlation_arg);
    if (correlation == NA_LOGICAL) raise_host_error("`correlation` must be TRUE or FALSE.");
    if (x->rows() < 2) raise_host_error("Native CUDA covariance requires at least two rows.");
    poll_user_interrupt();
    CovarianceResult cov = covariance_tensor(*x, correlation != 0);
    SEXP storage = PROTECT(wrap_buffer(std::move(cov.values)));
    SEXP zero_sd = PROTECT(r_call([&] { return Rf_ScalarLogical(cov.zero_sd ? 1 : 0); }));
    SEXP result = named_list_of({"storage", "zero_sd"}, {storage, zero_sd});
    UNPROTECT(2);
    return result;
  });
}

SEXP C_quillmere_cuda_bind(SEXP handles, SEXP by_columns_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const int by_columns = scalar_logical(by_columns_arg);
    if (by_columns == NA_LOGICAL) raise_host_error("`by_columns` must be TRUE or FALSE.");
    if (TYPEOF(handles) != VECSXP || XLENGTH(handles) < 1) {
      raise_host_error("Native CUDA bind requires a non-empty list of tensors.");
    }
    std::vector<const NativeBuffer*> parts;
    int64_t total = 0;
    for (R_xlen_t i = 0; i < XLENGTH(handles); ++i) {
      const NativeBuffer* part = get_buffer(VECTOR_ELT(handles, i));
      if (part->shape.size() != 2) raise_host_error("Native CUDA bind requires matrices.");
      if (!parts.empty()) {
        const NativeBuffer* first = parts.front();
        if (part->dtype != first->dtype) raise_host_error("Native CUDA bind requires tensors of one dtype.");
        const bool matches = by_columns ? part->rows() == first->rows() : part->cols() == first->cols();
        if (!matches) {
          raise_host_error(by_columns ? "Native CUDA cbind requires matrices with the same number of rows."
                                      : "Native CUDA rbind requires matrices with the same number of columns.");
        }
      }
      total += by_columns ? part->cols() : part->rows();
      parts.push_back(part);
    }
    if (total > 2147483647) raise_host_error("Native CUDA bind result has too many rows or columns.");
    poll_user_interrupt();
    return wrap_buffer(bind_tensors(parts, by_columns != 0));
  });
}
