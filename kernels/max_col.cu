// max.col: per row of a column-major matrix, the column of its largest value, as base R's
// max.col(m, ties.method) gives it on the matrix as doubles (integers convert exactly, an
// integer NA is missing). A row holding NA or NaN gives NA; "first" and "last" take the
// first or last column holding the maximum.
//
// For "random", R draws a random number for a row as soon as, walking the row, a value b
// comes within tol = 1e-5 * (largest finite |value| of the row) of the current best a:
// b > a + tol makes b the new best, otherwise b >= a - tol is a tie. Until the first tie the
// best is the running maximum of the row, so a row sees a tie exactly when some column c
// holds b with !(b > M + tol) && b >= M - tol, M the maximum of the columns before c. A row
// that sees none ends on its one maximum, the "first" answer. The kernels flag the rows
// that see a tie, so that R can ask base R for those rows alone (the random numbers it
// draws for them are the ones it would draw for the whole matrix).
//
// A row's columns are cut into segments of consecutive columns when the matrix has too few
// rows to fill the GPU (MaxColLayout, kernel_params.h):
//  1. quillmere_max_col_parts_*: a thread per segment of a row, neighbouring threads on
//     neighbouring rows (one stretch of a column per step of a warp): the segment's
//     maximum, its first and last column, the largest finite magnitude, a missing flag;
//  2. quillmere_max_col_finish: finish_lanes threads per row combine the segments in order,
//     write the answer, and give every segment the maximum of the segments before it;
//  3. quillmere_max_col_ties_* ("random" only): each segment walks again from that maximum
//     and flags its row at the first tie.
#include "kernel_support.h"
#include "kernel_params.h"
#include "r_values.h"

__device__ __forceinline__ double qm_max_col_value(double x) { return x; }
__device__ __forceinline__ double qm_max_col_value(float x) { return (double)x; }
__device__ __forceinline__ double qm_max_col_value(int x) { return x == QM_NA_INTEGER ? qm_na_real() : (double)x; }

__device__ __forceinline__ double qm_negative_infinity() { return __builtin_bit_cast(double, 0xFFF0000000000000ULL); }

// The row and segment of this thread in the parts and ties kernels.
struct QmMaxColPlace {
  u64 row;
  u64 segment;
};
__device__ __forceinline__ QmMaxColPlace qm_max_col_place(const MaxColLayout& w) {
  const unsigned lanes = (unsigned)w.lanes;
  QmMaxColPlace p;
  p.row = (u64)blockIdx.x * lanes + (threadIdx.x & (lanes - 1));
  p.segment = (u64)blockIdx.y * (blockDim.x / lanes) + threadIdx.x / lanes;
  return p;
}

template <class T>
__device__ __forceinline__ void qm_max_col_parts(const T* x, MaxColPart* parts, const MaxColLayout& w) {
  const QmMaxColPlace p = qm_max_col_place(w);
  if (p.row >= (u64)w.rows || p.segment >= (u64)w.segments) return;
  const i64 first_col = (i64)p.segment * w.width;
  const i64 end_col = first_col + w.width < w.cols ? first_col + w.width : w.cols;
  MaxColPart part;
  part.max = qm_negative_infinity();
  part.large = 0.0;
  part.before = qm_negative_infinity();
  part.first = (int)first_col;
  part.last = (int)first_col;
  part.missing = 0;
  part.padding = 0;
  i64 offset = first_col * w.rows + (i64)p.row;
  for (i64 c = first_col; c < end_col; ++c, offset += w.rows) {
    const double v = qm_max_col_value(x[offset]);
    if (qm_isnan(v)) {  // the row's answer is NA whatever else it holds
      part.missing = 1;
      break;
    }
    if (qm_isfinite(v)) {
      const double magnitude = v < 0.0 ? -v : v;
      if (magnitude > part.large) part.large = magnitude;
    }
    if (v > part.max) {
      part.max = v;
      part.first = (int)c;
      part.last = (int)c;
    } else if (v == part.max) {
      part.last = (int)c;
    }
  }
  parts[p.segment * (u64)w.rows + p.row] = part;
}

// finish_lanes threads per row: lane l combines segments l * finish_run onward (in order),
// then the lanes meet in shared memory. Two things come out of the meeting: the row's
// maximum with its first and last column (a tree over lanes, earlier lanes on the left),
// and for each lane the maximum of the lanes before it (a scan), from which it gives its
// segments their `before`.
extern "C" __global__ void quillmere_max_col_finish(MaxColPart* parts, int* index, double* tolerance,
                                                    MaxColLayout w) {
  if (blockDim.x != QM_MAX_COL_BLOCK) return;
  QM_SHARED(double, max_col_scan, QM_MAX_COL_BLOCK);
  QM_SHARED(double, max_col_best, QM_MAX_COL_BLOCK);
  QM_SHARED(double, max_col_large, QM_MAX_COL_BLOCK);
  QM_SHARED(int, max_col_first, QM_MAX_COL_BLOCK);
  QM_SHARED(int, max_col_last, QM_MAX_COL_BLOCK);
  QM_SHARED(int, max_col_missing, QM_MAX_COL_BLOCK);
  const unsigned t = threadIdx.x;
  const unsigned lanes = (unsigned)w.finish_lanes;
  const unsigned lane = t & (lanes - 1);
  const u64 row = (u64)blockIdx.x * (blockDim.x / lanes) + t / lanes;
  const bool active = row < (u64)w.rows;
  const i64 begin = (i64)lane * w.finish_run < w.segments ? (i64)lane * w.finish_run : w.segments;
  const i64 end = begin + w.finish_run < w.segments ? begin + w.finish_run : w.segments;

  double best = qm_negative_infinity();
  double large = 0.0;
  int first = 2147483647;
  int last = -1;
  int missing = 0;
  if (active) {
    for (i64 s = begin; s < end; ++s) {
      const MaxColPart part = parts[(u64)s * (u64)w.rows + row];
      if (part.max > best) {
        best = part.max;
        first = part.first;
        last = part.last;
      } else if (part.max == best) {
        last = part.last;  // later segments hold later columns
        if (part.first < first) first = part.first;
      }
      if (part.large > large) large = part.large;
      missing |= part.missing;
    }
  }

  double before = qm_negative_infinity();
  if (lanes > 1) {  // the same for the whole block: every thread reaches the barriers
    // Hillis-Steele over the lanes of each row: each step reads before any thread writes.
    max_col_scan[t] = best;
    __syncthreads();
    for (unsigned width = 1; width < lanes; width <<= 1) {
      const double earlier = lane >= width ? (double)max_col_scan[t - width] : qm_negative_infinity();
      __syncthreads();
      if (lane >= width && earlier > max_col_scan[t]) max_col_scan[t] = earlier;
      __syncthreads();
    }
    if (lane > 0) before = max_col_scan[t - 1];

    max_col_best[t] = best;
    max_col_large[t] = large;
    max_col_first[t] = first;
    max_col_last[t] = last;
    max_col_missing[t] = missing;
    __syncthreads();
    for (unsigned half = lanes / 2; half > 0; half /= 2) {
      if (lane < half) {
        const double other = max_col_best[t + half];
        if (other > max_col_best[t]) {
          max_col_best[t] = other;
          max_col_first[t] = max_col_first[t + half];
          max_col_last[t] = max_col_last[t + half];
        } else if (other == max_col_best[t]) {
          if (max_col_first[t + half] < max_col_first[t]) max_col_first[t] = max_col_first[t + half];
          if (max_col_last[t + half] > max_col_last[t]) max_col_last[t] = max_col_last[t + half];
        }
        if (max_col_large[t + half] > max_col_large[t]) max_col_large[t] = max_col_large[t + half];
        max_col_missing[t] = max_col_missing[t] | max_col_missing[t + half];
      }
      __syncthreads();
    }
    first = max_col_first[t];
    last = max_col_last[t];
    large = max_col_large[t];
    missing = max_col_missing[t];
  }
  if (!active) return;

  if (w.ties == QM_MAX_COL_RANDOM) {
    double running = before;
    for (i64 s = begin; s < end; ++s) {
      MaxColPart* part = parts + (u64)s * (u64)w.rows + row;
      part->before = running;
      if (part->max > running) running = part->max;
    }
  }
  if (lane != 0) return;
  index[row] = missing ? QM_NA_INTEGER : 1 + (w.ties == QM_MAX_COL_LAST ? last : first);
  if (w.ties == QM_MAX_COL_RANDOM) tolerance[row] = 1e-5 * large;  // R's RELTOL * large
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_max_col_finish)

// "random": sets tied[row] (and *any_tie) when the row meets a tie in this segment.
template <class T>
__device__ __forceinline__ void qm_max_col_ties(const T* x, const MaxColPart* parts, const int* index,
                                                const double* tolerance, int* tied, int* any_tie,
                                                const MaxColLayout& w) {
  const QmMaxColPlace p = qm_max_col_place(w);
  if (p.row >= (u64)w.rows || p.segment >= (u64)w.segments) return;
  if (index[p.row] == QM_NA_INTEGER) return;  // R draws nothing for a row with a missing value
  const double tol = tolerance[p.row];
  const i64 first_col = (i64)p.segment * w.width;
  const i64 end_col = first_col + w.width < w.cols ? first_col + w.width : w.cols;
  double running = parts[p.segment * (u64)w.rows + p.row].before;
  i64 offset = first_col * w.rows + (i64)p.row;
  for (i64 c = first_col; c < end_col; ++c, offset += w.rows) {
    const double b = qm_max_col_value(x[offset]);
    if (c == 0) {
      running = b;
      continue;
    }
    if (!(b > running + tol) && b >= running - tol) {
      atomicExch(tied + p.row, 1);  // only ever set
      atomicExch(any_tie, 1);
      return;
    }
    if (b > running) running = b;
  }
}

#define QM_MAX_COL_KERNELS(suffix, T)                                                                          \
  extern "C" __global__ void quillmere_max_col_parts_##suffix(const T* x, MaxColPart* parts, MaxColLayout w) { \
    if (blockDim.x != QM_MAX_COL_BLOCK) return;                                                                \
    qm_max_col_parts<T>(x, parts, w);                                                                          \
  }                                                                                                            \
  QM_REGISTER_KERNEL(quillmere_max_col_parts_##suffix)                                                         \
  extern "C" __global__ void quillmere_max_col_ties_##suffix(const T* x, const MaxColPart* parts,             \
                                                             const int* index, const double* tolerance,        \
                                                             int* tied, int* any_tie, MaxColLayout w) {        \
    if (blockDim.x != QM_MAX_COL_BLOCK) return;                                                                \
    qm_max_col_ties<T>(x, parts, index, tolerance, tied, any_tie, w);                                          \
  }                                                                                                            \
  QM_REGISTER_KERNEL(quillmere_max_col_ties_##suffix)

QM_MAX_COL_KERNELS(f64, double)
QM_MAX_COL_KERNELS(f32, float)
QM_MAX_COL_KERNELS(i32, int)

#undef QM_MAX_COL_KERNELS
