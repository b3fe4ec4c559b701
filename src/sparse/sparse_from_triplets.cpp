// Building a sparse handle from R triplets (1-based row, 1-based column, value). Checking,
// counting and storing happen in one host pass over the entries; the device then sees four
// allocations and four copies and no kernel.

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "host/r_bridge.h"
#include "host/routines.h"
#include "runtime/cublas_api.h"
#include "runtime/kernel_module.h"
#include "sparse/sparse_buffer.h"

namespace {

bool is_known_format(SEXP format) {
  if (TYPEOF(format) != STRSXP || XLENGTH(format) != 1 || STRING_ELT(format, 0) == NA_STRING) return false;
  const char* text = CHAR(STRING_ELT(format, 0));
  return std::strcmp(text, "coo") == 0 || std::strcmp(text, "csr") == 0;
}

// Keeps R objects protected for exactly the lifetime of this scope, including unwinding.
class ProtectScope {
 public:
  SEXP keep(SEXP value) {
    PROTECT(value);
    ++count_;
    return value;
  }
  ~ProtectScope() { UNPROTECT(count_); }

 private:
  int count_ = 0;
};

// Host scratch that is written completely before it is read, so it is left uninitialised:
// zero-filling tens of millions of entries would cost as much as the pass itself.
template <class T>
std::unique_ptr<T[]> scratch(size_t n) {
  return std::unique_ptr<T[]>(new T[n == 0 ? 1 : n]);
}

}  // namespace

SEXP C_quillmere_cuda_sparse_from_coo(SEXP i, SEXP j, SEXP x, SEXP shape, SEXP format) {
  return routine_boundary([&]() -> SEXP {
    ensure_runtime();
    require_module();  // nothing is launched, but a handle is useless without kernels
    if (TYPEOF(shape) != INTSXP || XLENGTH(shape) != 2) raise_host_error("Sparse `shape` must contain two integers.");
    const int32_t rows = INTEGER(shape)[0];
    const int32_t cols = INTEGER(shape)[1];
    if (rows <= 0 || cols <= 0) raise_host_error("Sparse dimensions must be positive.");  // NA is below 0
    if (!is_known_format(format)) raise_host_error("Sparse `format` must be `coo` or `csr`.");
    const R_xlen_t length = Rf_xlength(i);
    if (Rf_xlength(j) != length || Rf_xlength(x) != length || length > INT_MAX) {
      raise_host_error("Sparse COO vectors must have matching supported lengths.");
    }

    // "csr" takes the same triplets: the compressed rows are always built here.
    ProtectScope protect;
    const SEXP row_values = protect.keep(r_call([&]() -> SEXP { return Rf_coerceVector(i, INTSXP); }));
    const SEXP col_values = protect.keep(r_call([&]() -> SEXP { return Rf_coerceVector(j, INTSXP); }));
    const SEXP values = protect.keep(r_call([&]() -> SEXP { return Rf_coerceVector(x, REALSXP); }));
    const int32_t nnz = static_cast<int32_t>(length);
    const size_t n = static_cast<size_t>(nnz);
    // Reaching the data of a compact sequence (1:n) expands it, which allocates and can fail.
    const int* row_in = nullptr;
    const int* col_in = nullptr;
    const double* value_in = nullptr;
    r_call([&]() -> SEXP {
      row_in = INTEGER(row_values);
      col_in = INTEGER(col_values);
      value_in = REAL(values);
      return R_NilValue;
    });

    std::unique_ptr<int32_t[]> row_index = scratch<int32_t>(n);
    std::unique_ptr<int32_t[]> col_index = scratch<int32_t>(n);
    // The values go to the device straight from the coerced R vector once every one of
    // them has been checked: copying them first would only add a pass over the largest array.
    std::vector<int32_t> row_ptr(static_cast<size_t>(rows) + 1, 0);

    // Indices are widened before the shift to 0-based, so NA (the most negative int)
    // lands below 0 instead of overflowing.
    int64_t previous_row = -1;
    int64_t previous_col = -1;
    for (size_t k = 0; k < n; ++k) {
      const int64_t r = static_cast<int64_t>(row_in[k]) - 1;
      const int64_t c = static_cast<int64_t>(col_in[k]) - 1;
      if (r < 0 || r >= rows || c < 0 || c >= cols) throw std::runtime_error("Sparse COO indices are outside `shape`.");
      if (!std::isfinite(value_in[k])) throw std::runtime_error("Native CUDA sparse values must be finite.");
      if (r < previous_row || (r == previous_row && c <= previous_col)) {
        throw std::runtime_error("Sparse COO entries must be unique and sorted by row and column.");
      }
      row_index[k] = static_cast<int32_t>(r);
      col_index[k] = static_cast<int32_t>(c);
      ++row_ptr[static_cast<size_t>(r) + 1];
      previous_row = r;
      previous_col = c;
    }
    for (size_t r = 0; r < static_cast<size_t>(rows); ++r) row_ptr[r + 1] += row_ptr[r];

    DeviceBuffer device_row_index = upload_buffer(row_index.get(), 4 * n, "cuMemcpyHtoD(sparse row index)");
    DeviceBuffer device_row_ptr = upload_buffer(row_ptr.data(), 4 * row_ptr.size(), "cuMemcpyHtoD(sparse row pointer)");
    DeviceBuffer device_col_index = upload_buffer(col_index.get(), 4 * n, "cuMemcpyHtoD(sparse column index)");
    DeviceBuffer device_values = upload_buffer(value_in, 8 * n, "cuMemcpyHtoD(sparse values)");
    return wrap_sparse(make_sparse(std::move(device_row_index), std::move(device_row_ptr),
                                   std::move(device_col_index), std::move(device_values), rows, cols, nnz));
  });
}
