// The similarity routines: distances, kNN blocks, row norms, k-means and the CPU stable
// top-k. Each checks its arguments in order, then hands the work to the core
// (similarity/similarity.h) and its results to R.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "r/handles.h"
#include "r/interrupt_check.h"
#include "r/named_list.h"
#include "r/r_access.h"
#include "r/r_bridge.h"
#include "r/routines.h"
#include "memory/device_memory.h"
#include "runtime/bring_up.h"
#include "similarity/similarity.h"

namespace {

bool is_float64_matrix(const NativeBuffer* buffer) {
  return buffer->dtype == DType::Float64 && buffer->shape.size() == 2;
}

bool conformable(const NativeBuffer* a, const NativeBuffer* b) {
  return a->dtype == DType::Float64 && b->dtype == DType::Float64 && a->shape.size() == 2 && b->shape.size() == 2 &&
         a->cols() == b->cols();
}

// The metric named by the first element of a routine's metric argument where any text is
// allowed: exactly "cosine" selects Cosine; every other string, NA, an empty or non-character
// argument selects Euclidean.
DistanceMetric metric_from_first_string(SEXP metric) {
  // Guarded reads: R would raise (or read past the end) for a non-character or empty value.
  if (TYPEOF(metric) != STRSXP || XLENGTH(metric) < 1) return DistanceMetric::Euclidean;
  const SEXP first = string_element(metric, 0);
  if (first != NA_STRING && std::strcmp(CHAR(first), "cosine") == 0) return DistanceMetric::Cosine;
  return DistanceMetric::Euclidean;
}

// The squared norms of the reference rows a Euclidean block needs (a float64 tensor of
// `rows` values), or 0 for cosine, which needs none; `invalid` is the routine's message.
CUdeviceptr reference_norms_of(SEXP norms_handle, DistanceMetric metric, int32_t rows, const char* invalid) {
  if (metric != DistanceMetric::Euclidean) return 0;
  const NativeBuffer* norms = get_buffer(norms_handle);
  if (norms->dtype != DType::Float64 || norms->count != static_cast<uint64_t>(rows)) raise_host_error(invalid);
  return norms->data;
}

}  // namespace

SEXP C_quillmere_cuda_distance(SEXP x_handle, SEXP y_handle, SEXP metric_arg, SEXP self_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(x_handle);
    const NativeBuffer* y = get_buffer(y_handle);
    if (!conformable(x, y)) raise_host_error("Native CUDA distance requires conformable float64 matrices.");
    const DistanceMetric metric = metric_from_first_string(metric_arg);
    const int32_t self = scalar_logical(self_arg) == TRUE ? 1 : 0;
    poll_user_interrupt();
    return wrap_buffer(distance_matrix(*x, *y, metric, self));
  });
}

SEXP C_quillmere_cuda_distance_block(SEXP x_handle, SEXP reference_handle, SEXP norms_handle, SEXP start_arg,
                                     SEXP count_arg, SEXP metric_arg, SEXP self_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(x_handle);
    const NativeBuffer* reference = get_buffer(reference_handle);
    if (!conformable(x, reference)) {
      raise_host_error("Native CUDA distance blocks require conformable float64 matrices.");
    }
    const int32_t rows_x = x->rows();
    const int32_t rows_ref = reference->rows();
    const int start = scalar_integer(start_arg);
    const int count = scalar_integer(count_arg);
    if (start == NA_INTEGER || start < 0 || count == NA_INTEGER || count < 1 || count > rows_x ||
        start > rows_x - count) {
      raise_host_error("Native CUDA distance block bounds are invalid.");
    }
    if (TYPEOF(metric_arg) != STRSXP || XLENGTH(metric_arg) != 1 || string_element(metric_arg, 0) == NA_STRING) {
      raise_host_error("Native CUDA distance metric must be one string.");
    }
    const char* metric_text = CHAR(string_element(metric_arg, 0));
    DistanceMetric metric;
    if (std::strcmp(metric_text, "euclidean") == 0) {
      metric = DistanceMetric::Euclidean;
    } else if (std::strcmp(metric_text, "cosine") == 0) {
      metric = DistanceMetric::Cosine;
    } else {
      raise_host_error("Native CUDA distance metric is unsupported.");
    }
    const int self = scalar_logical(self_arg);
    if (self == NA_LOGICAL) raise_host_error("Native CUDA distance self flag must be TRUE or FALSE.");
    if (self && rows_x != rows_ref) raise_host_error("Native CUDA self-distance inputs must have equal rows.");
    const CUdeviceptr reference_norms =
        reference_norms_of(norms_handle, metric, rows_ref, "Native CUDA distance reference norms are invalid.");
    poll_user_interrupt();

    const DeviceBuffer distances =
        distance_block(*x, *reference, reference_norms, start, count, metric, self ? 1 : 0);
    const uint64_t n = static_cast<uint64_t>(count) * static_cast<uint64_t>(rows_ref);
    SEXP result = PROTECT(r_call([&]() -> SEXP { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)); }));
    download_bytes(REAL(result), distances.ptr(), n * sizeof(double), "cuMemcpyDtoH(distance block)");
    UNPROTECT(1);
    return result;
  });
}

SEXP C_quillmere_cuda_knn_block(SEXP x_handle, SEXP norms_handle, SEXP start_arg, SEXP count_arg, SEXP k_arg,
                                SEXP metric_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(x_handle);
    if (x->dtype != DType::Float64 || x->shape.size() != 2) {
      raise_host_error("Native CUDA kNN requires one float64 reference matrix.");
    }
    const int32_t n = x->rows();
    const int start = scalar_integer(start_arg);
    const int count = scalar_integer(count_arg);
    const int k = scalar_integer(k_arg);
    if (start == NA_INTEGER || count == NA_INTEGER || k == NA_INTEGER || start < 0 || count < 1 ||
        static_cast<int64_t>(start) + count > n || k < 1 || k >= n) {
      raise_host_error("Native CUDA kNN block parameters are out of range.");
    }
    const DistanceMetric metric = metric_from_first_string(metric_arg);
    const CUdeviceptr reference_norms =
        reference_norms_of(norms_handle, metric, n, "Native CUDA kNN reference norms are invalid.");
    poll_user_interrupt();

    const KnnBlock found = knn_block(*x, reference_norms, start, count, k, metric);
    return r_call([&]() -> SEXP {
      SEXP result = PROTECT(named_list({"index", "distance"}));
      SEXP index = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(found.index.size()));
      SET_VECTOR_ELT(result, 0, index);
      std::copy(found.index.begin(), found.index.end(), INTEGER(index));
      SEXP distance = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(found.index.size()));
      SET_VECTOR_ELT(result, 1, distance);
      std::copy(found.distance.begin(), found.distance.end(), REAL(distance));
      UNPROTECT(1);
      return result;
    });
  });
}

SEXP C_quillmere_cpu_stable_topk(SEXP distance, SEXP rows, SEXP k_arg) {
  return routine_boundary([&]() -> SEXP {
    if (!Rf_isReal(distance) || !Rf_isMatrix(distance)) raise_host_error("`distance` must be a double matrix.");
    if (TYPEOF(rows) != INTSXP) raise_host_error("`rows` must be an integer vector.");
    const SEXP dims = Rf_getAttrib(distance, R_DimSymbol);
    const int nrow = integer_data(dims)[0];
    const int ncol = integer_data(dims)[1];
    if (TYPEOF(k_arg) != INTSXP || XLENGTH(k_arg) != 1 || integer_data(k_arg)[0] == NA_INTEGER) {
      raise_host_error("`k` must be one integer.");
    }
    const int k = integer_data(k_arg)[0];
    if (nrow < 1 || ncol < 2 || k < 1 || k >= ncol || XLENGTH(rows) != nrow) {
      raise_host_error("The stable top-k dimensions are invalid.");
    }
    const double* values = real_data(distance);
    const int* own = integer_data(rows);
    check_topk_rows(values, nrow, ncol, own);
    SEXP index = PROTECT(r_call([&]() -> SEXP { return Rf_allocMatrix(INTSXP, nrow, k); }));
    SEXP nearest = PROTECT(r_call([&]() -> SEXP { return Rf_allocMatrix(REALSXP, nrow, k); }));
    stable_topk(values, nrow, ncol, own, k, INTEGER(index), REAL(nearest), poll_user_interrupt);

    SEXP result = named_list_of({"index", "distance"}, {index, nearest});
    UNPROTECT(2);
    return result;
  });
}

SEXP C_quillmere_cuda_row_norms(SEXP handle) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* matrix = get_buffer(handle);
    if (!is_float64_matrix(matrix)) raise_host_error("Native CUDA row norms require one float64 matrix.");
    const int32_t rows = matrix->rows();
    DeviceBuffer norms = squared_row_norms(matrix->data, rows, matrix->cols());
    return wrap_buffer(make_buffer(std::move(norms), static_cast<uint64_t>(rows), DType::Float64, {rows}));
  });
}

SEXP C_quillmere_cuda_normalize_rows(SEXP handle) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* matrix = get_buffer(handle);
    if (!is_float64_matrix(matrix)) raise_host_error("Native CUDA row normalization requires one float64 matrix.");
    return wrap_buffer(normalized_rows(*matrix));
  });
}

SEXP C_quillmere_cuda_kmeans(SEXP x_handle, SEXP centres_handle, SEXP max_iter_arg, SEXP tolerance_arg,
                             SEXP block_rows_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(x_handle);
    const NativeBuffer* initial = get_buffer(centres_handle);
    if (x->dtype != DType::Float64 || initial->dtype != DType::Float64 || x->shape.size() != 2 ||
        initial->shape.size() != 2 || x->cols() != initial->cols()) {
      raise_host_error("Native CUDA k-means requires conformable float64 matrices.");
    }
    const int32_t n = x->rows();
    const int32_t k = initial->rows();
    const int max_iter = scalar_integer(max_iter_arg);
    const int block_rows = scalar_integer(block_rows_arg);
    const double tolerance = scalar_real(tolerance_arg);
    if (k < 1 || k >= n) raise_host_error("Native CUDA k-means centre count is out of range.");
    if (max_iter == NA_INTEGER || max_iter < 1 || block_rows == NA_INTEGER || block_rows < 1 ||
        std::isnan(tolerance) || std::isinf(tolerance) || !(tolerance > 0)) {
      raise_host_error("Native CUDA k-means iteration parameters are invalid.");
    }
    poll_user_interrupt();

    const KmeansResult result = kmeans(*x, *initial, max_iter, tolerance, block_rows, interrupt_check);
    const uint64_t centre_values = result.centers.size();
    return r_call([&]() -> SEXP {
      SEXP list = PROTECT(named_list({"cluster", "centers", "withinss", "iter", "converged"}));
      SEXP cluster = Rf_allocVector(INTSXP, n);
      SET_VECTOR_ELT(list, 0, cluster);
      std::copy(result.cluster.begin(), result.cluster.end(), INTEGER(cluster));
      SET_VECTOR_ELT(list, 1, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(centre_values)));
      std::copy(result.centers.begin(), result.centers.end(), REAL(VECTOR_ELT(list, 1)));
      SET_VECTOR_ELT(list, 2, Rf_allocVector(REALSXP, k));
      std::copy(result.withinss.begin(), result.withinss.end(), REAL(VECTOR_ELT(list, 2)));
      SET_VECTOR_ELT(list, 3, Rf_ScalarInteger(result.iterations));
      SET_VECTOR_ELT(list, 4, Rf_ScalarLogical(result.converged ? TRUE : FALSE));
      UNPROTECT(1);
      return list;
    });
  });
}
