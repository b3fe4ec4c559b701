// Row and column sums of a CSR matrix, the check that every sum can be divided by, and
// the rescaling of the stored values to a target sum per row or per column.
#include "kernel_support.h"

// One thread per row, walking the row's run of the values in storage order; an empty row
// sums to 0.
extern "C" __global__ void quillmere_sparse_row_sums_f64(const int* row_ptr, const double* values, double* out,
                                                         int rows) {
  const u64 r = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (r >= (u64)rows) return;
  double sum = 0.0;
  for (int k = row_ptr[r]; k < row_ptr[r + 1]; ++k) sum += values[k];
  out[r] = sum;
}
QM_REGISTER_KERNEL(quillmere_sparse_row_sums_f64)

// One thread per stored entry, adding into its column's sum on top of the zeros the
// caller filled in; entries of one column meet in the atomic addition.
extern "C" __global__ void quillmere_sparse_col_sums_f64(const int* col_index, const double* values, double* out,
                                                         int nnz) {
  const u64 k = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (k >= (u64)nnz) return;
  atomicAdd(&out[col_index[k]], values[k]);
}
QM_REGISTER_KERNEL(quillmere_sparse_col_sums_f64)

// Sets *flag when any of the n values is not finite or not greater than 0 (NaN fails
// both tests). The flag is only ever set, so every failing thread may write it.
extern "C" __global__ void quillmere_validate_positive_finite_f64(const double* values, int* flag, u64 n) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (i >= n) return;
  const double x = values[i];
  if (!(qm_isfinite(x) && x > 0.0)) atomicExch(flag, 1);
}
QM_REGISTER_KERNEL(quillmere_validate_positive_finite_f64)

// out[k] = values[k] / sum of its row (margin 0) or column (margin 1) x target, so every
// margin sums to target. Dividing before multiplying keeps a large target from
// overflowing the intermediate product. With log1p_values = 1 each scaled value then goes
// through log1p: the usual "normalise counts to a target total, then log1p" of count data
// (a scaled value of -1 or less, possible only with negative entries, gives -Inf or NaN,
// as log1p does in R). With 0 the values are only scaled.
extern "C" __global__ void quillmere_sparse_normalize_f64(const int* row_index, const int* col_index,
                                                          const double* values, const double* sums, double* out,
                                                          int nnz, int margin, double target, int log1p_values) {
  const u64 k = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (k >= (u64)nnz) return;
  const double sum = margin == 0 ? sums[row_index[k]] : sums[col_index[k]];
  const double scaled = values[k] / sum * target;
  out[k] = log1p_values ? qm_log1p(scaled) : scaled;
}
QM_REGISTER_KERNEL(quillmere_sparse_normalize_f64)
