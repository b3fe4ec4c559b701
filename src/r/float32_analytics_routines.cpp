// The float32 twins of the distance, kNN, row-norm, k-means and PCA routines. Each checks
// its arguments in the order of its float64 counterpart, with float32 in place of float64,
// then hands the work to the float32 core (gram_distance_f32.cpp, knn_block_f32.cpp,
// kmeans_f32.cpp, pca_f32.cpp).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "linalg/linalg.h"
#include "memory/device_memory.h"
#include "r/handles.h"
#include "r/interrupt_check.h"
#include "r/named_list.h"
#include "r/r_access.h"
#include "r/r_bridge.h"
#include "r/r_values.h"
#include "r/routines.h"
#include "runtime/bring_up.h"
#include "similarity/similarity.h"

namespace {

bool is_float32_matrix(const NativeBuffer* buffer) {
  return buffer->dtype == DType::Float32 && buffer->shape.size() == 2;
}

// As the float64 routines: exactly "cosine" selects Cosine, anything else Euclidean.
DistanceMetric metric_of(SEXP metric) {
  if (TYPEOF(metric) != STRSXP || XLENGTH(metric) < 1) return DistanceMetric::Euclidean;
  const SEXP first = string_element(metric, 0);
  if (first != NA_STRING && std::strcmp(CHAR(first), "cosine") == 0) return DistanceMetric::Cosine;
  return DistanceMetric::Euclidean;
}

}  // namespace

SEXP C_quillmere_cuda_distance_f32(SEXP x_handle, SEXP y_handle, SEXP metric_arg, SEXP self_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(x_handle);
    const NativeBuffer* y = get_buffer(y_handle);
    if (!is_float32_matrix(x) || !is_float32_matrix(y) || x->cols() != y->cols()) {
      raise_host_error("Native CUDA float32 distance requires conformable float32 matrices.");
    }
    const DistanceMetric metric = metric_of(metric_arg);
    const int32_t self = scalar_logical(self_arg) == TRUE ? 1 : 0;
    if (self && x->rows() != y->rows()) raise_host_error("Native CUDA self-distance inputs must have equal rows.");
    poll_user_interrupt();
    return wrap_buffer(distance_matrix_f32(*x, *y, metric, self));
  });
}

SEXP C_quillmere_cuda_row_norms_f32(SEXP handle) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* matrix = get_buffer(handle);
    if (!is_float32_matrix(matrix)) raise_host_error("Native CUDA float32 row norms require one float32 matrix.");
    const int32_t rows = matrix->rows();
    DeviceBuffer norms = squared_row_norms_f32(matrix->data, rows, matrix->cols());
    // Doubles: the distances subtract them, and float32 norms would add their rounding.
    return wrap_buffer(make_buffer(std::move(norms), static_cast<uint64_t>(rows), DType::Float64, {rows}));
  });
}

SEXP C_quillmere_cuda_knn_block_f32(SEXP x_handle, SEXP norms_handle, SEXP start_arg, SEXP count_arg, SEXP k_arg,
                                    SEXP metric_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(x_handle);
    if (!is_float32_matrix(x)) raise_host_error("Native CUDA float32 kNN requires one float32 reference matrix.");
    const int32_t n = x->rows();
    const int start = scalar_integer(start_arg);
    const int count = scalar_integer(count_arg);
    const int k = scalar_integer(k_arg);
    if (start == NA_INTEGER || count == NA_INTEGER || k == NA_INTEGER || start < 0 || count < 1 ||
        static_cast<int64_t>(start) + count > n || k < 1 || k >= n) {
      raise_host_error("Native CUDA kNN block parameters are out of range.");
    }
    const DistanceMetric metric = metric_of(metric_arg);
    CUdeviceptr reference_norms = 0;
    if (metric == DistanceMetric::Euclidean) {
      const NativeBuffer* norms = get_buffer(norms_handle);
      if (norms->dtype != DType::Float64 || norms->count != static_cast<uint64_t>(n)) {
        raise_host_error("Native CUDA kNN reference norms are invalid.");
      }
      reference_norms = norms->data;
    }
    poll_user_interrupt();

    const KnnBlock found = knn_block_f32(*x, reference_norms, start, count, k, metric);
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

SEXP C_quillmere_cuda_kmeans_f32(SEXP x_handle, SEXP centres_handle, SEXP max_iter_arg, SEXP tolerance_arg,
                                 SEXP block_rows_arg) {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas, Layer::Kernels});
    const NativeBuffer* x = get_buffer(x_handle);
    const NativeBuffer* initial = get_buffer(centres_handle);
    // The starting centres are float64, as R gives them; the data float32.
    if (x->dtype != DType::Float32 || initial->dtype != DType::Float64 || x->shape.size() != 2 ||
        initial->shape.size() != 2 || x->cols() != initial->cols()) {
      raise_host_error("Native CUDA float32 k-means requires a float32 matrix and conformable float64 centers.");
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

    const KmeansResult result = kmeans_f32(*x, *initial, max_iter, tolerance, block_rows, interrupt_check);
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

SEXP C_quillmere_cuda_pca_f32(SEXP handle, SEXP q_arg, SEXP center_arg, SEXP scale_arg) {
  return routine_boundary([&]() -> SEXP {
    const NativeBuffer* matrix = get_buffer(handle);
    if (!is_float32_matrix(matrix)) raise_host_error("Native CUDA float32 PCA requires one float32 matrix.");
    const int32_t n = matrix->rows();
    const int32_t p = matrix->cols();
    const int q = scalar_integer(q_arg);
    const int center_flag = scalar_logical(center_arg);
    const int scale_flag = scalar_logical(scale_arg);
    const int32_t max_components = p < n - 1 ? p : n - 1;
    if (q == NA_INTEGER || q < 1 || q > max_components) {
      raise_host_error("Native CUDA PCA component count is out of range.");
    }
    if (center_flag == NA_LOGICAL || scale_flag == NA_LOGICAL) {
      raise_host_error("Native CUDA PCA flags must be TRUE or FALSE.");
    }
    poll_user_interrupt();

    PcaResult pca = principal_components_f32(*matrix, q, center_flag != 0, scale_flag != 0);
    SEXP storage = PROTECT(wrap_buffer(std::move(pca.scores)));
    SEXP sdev_r = PROTECT(doubles_to_r(pca.sdev));
    SEXP rotation_r = PROTECT(doubles_to_r(pca.rotation));
    SEXP x_r = PROTECT(doubles_to_r(pca.x));
    SEXP center_r = PROTECT(doubles_to_r(pca.center));
    SEXP scale_r = PROTECT(doubles_to_r(pca.scale));
    SEXP result = named_list_of({"sdev", "rotation", "x", "center", "scale", "scores_storage"},
                                {sdev_r, rotation_r, x_r, center_r, scale_r, storage});
    UNPROTECT(6);
    return result;
  });
}
