// x[rows, cols] and x[rows, cols] <- value on a column-major matrix, with 0-based row and
// column lists. One thread per selected place (a, b): row rows[a] of column cols[b].
// A block of 256 threads is `lanes` neighbouring selected rows (a power of two, at most 256)
// times 256 / lanes neighbouring selected columns, so a short selection (one row, three rows)
// still fills the block and neighbouring threads write neighbouring places of the result;
// gridDim.y walks the selected columns, a thread taking every (gridDim.y * 256 / lanes)-th
// one when there are more than the grid holds. Each thread reads its row index once; the
// column index is the same for a group of lanes (one load serves them). Offsets are 64-bit:
// a column index times the row count passes 2^31 in a large matrix.
#include "kernel_support.h"

// The thread's selected row a (or a past the selection) and first selected column b.
struct QmSubmatrixPlace {
  u64 a;
  u64 b;
  u64 b_step;
};

__device__ __forceinline__ QmSubmatrixPlace qm_submatrix_place(int lanes) {
  const unsigned lane = threadIdx.x & (unsigned)(lanes - 1);
  const unsigned group = threadIdx.x / (unsigned)lanes;
  const u64 groups = blockDim.x / (unsigned)lanes;
  QmSubmatrixPlace p;
  p.a = (u64)blockIdx.x * (u64)lanes + lane;
  p.b = (u64)blockIdx.y * groups + group;
  p.b_step = (u64)gridDim.y * groups;
  return p;
}

// out (selected_rows x selected_cols) = source[rows, cols].
template <class T>
__device__ __forceinline__ void qm_gather_2d(const T* source, const int* rows, const int* cols, T* out, int source_rows,
                                             int selected_rows, int selected_cols, int lanes) {
  const QmSubmatrixPlace p = qm_submatrix_place(lanes);
  if (p.a >= (u64)selected_rows) return;
  const u64 row = (u64)rows[p.a];
  for (u64 b = p.b; b < (u64)selected_cols; b += p.b_step) {
    out[b * (u64)selected_rows + p.a] = source[(u64)cols[b] * (u64)source_rows + row];
  }
}

// target[rows[a], cols[b]] = value[(a + b * selected_rows) * value_step]: value_step 1 for a
// value per selected place, 0 for one value throughout. The host copies the matrix into
// target first; rows and cols hold no repeats, so no two threads write one place.
template <class T>
__device__ __forceinline__ void qm_scatter_2d(T* target, const int* rows, const int* cols, const T* value,
                                              int target_rows, int selected_rows, int selected_cols, int value_step,
                                              int lanes) {
  const QmSubmatrixPlace p = qm_submatrix_place(lanes);
  if (p.a >= (u64)selected_rows) return;
  const u64 row = (u64)rows[p.a];
  for (u64 b = p.b; b < (u64)selected_cols; b += p.b_step) {
    target[(u64)cols[b] * (u64)target_rows + row] = value[(b * (u64)selected_rows + p.a) * (u64)value_step];
  }
}

#define QM_SUBMATRIX_KERNELS(suffix, T)                                                                            \
  extern "C" __global__ void quillmere_gather_2d_##suffix(const T* source, const int* rows, const int* cols,      \
                                                          T* out, int source_rows, int selected_rows,            \
                                                          int selected_cols, int lanes) {                        \
    qm_gather_2d<T>(source, rows, cols, out, source_rows, selected_rows, selected_cols, lanes);                   \
  }                                                                                                                \
  QM_REGISTER_KERNEL(quillmere_gather_2d_##suffix)                                                                 \
  extern "C" __global__ void quillmere_scatter_2d_##suffix(T* target, const int* rows, const int* cols,           \
                                                           const T* value, int target_rows, int selected_rows,   \
                                                           int selected_cols, int value_step, int lanes) {       \
    qm_scatter_2d<T>(target, rows, cols, value, target_rows, selected_rows, selected_cols, value_step, lanes);     \
  }                                                                                                                \
  QM_REGISTER_KERNEL(quillmere_scatter_2d_##suffix)

QM_SUBMATRIX_KERNELS(f64, double)
QM_SUBMATRIX_KERNELS(f32, float)
QM_SUBMATRIX_KERNELS(i32, int)

#undef QM_SUBMATRIX_KERNELS
