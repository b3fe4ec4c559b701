// rowSums, colSums, rowMeans and colMeans of a column-major matrix, with na.rm, as base R
// gives them: doubles for float64 and integer input (an integer NA is missing), float32 for
// float32 input, every sum accumulated in double. The host (src/core/tensor/margins.cpp)
// picks the layout (MarginLayout, kernel_params.h):
//  - by column, `lanes` threads read a run of one column side by side (coalesced) and meet
//    in shared memory; a tall matrix with few columns is cut into runs of rows so that it
//    still gives the GPU tens of thousands of threads;
//  - by row, neighbouring threads take neighbouring rows and walk the columns, so each step
//    of a warp reads one stretch of a column; a matrix with few rows is cut into parts of
//    interleaved columns, which neighbouring groups of threads take.
// With several parts per output, quillmere_margin_finish_* adds the parts' partials.
// Both walks read in rounds of 32 bytes (load_round.h): 4 doubles, or 8 floats or integers,
// loaded before the first is added and added in the walk's order, so sums are as a
// value-at-a-time walk makes them. On an A100 (~900 KB must be in flight: 1.5 TB/s x
// ~600 ns) rowSums of 4,000 x 4,000 runs 68,000 threads x 32 B = 2.2 MB in flight, colSums
// 128,000 threads x 32 B = 4 MB, for every element type; one load a thread gave 4-byte
// types half the 8-byte bytes (0.27 MB for float rowSums).
//
// Without na.rm an output with a missing value is the first one in R's order, its own bits
// (R's NA stays NA, NaN stays NaN), as R's sequential sum leaves it. R keeps on adding after
// a NaN it made itself from Inf and -Inf, so where such a NaN comes before an NA, R gives
// NaN and this gives the NA; both are NA to is.na.
#include "kernel_support.h"
#include "kernel_params.h"
#include "r_values.h"
#include "load_round.h"

template <class T>
struct QmMarginOf;
template <>
struct QmMarginOf<double> {
  typedef double Out;
  static __device__ __forceinline__ bool missing(double x) { return qm_isnan(x); }
  static __device__ __forceinline__ double missing_result(const double* input, i64 at) { return input[at]; }
};
template <>
struct QmMarginOf<float> {
  typedef float Out;
  static __device__ __forceinline__ bool missing(float x) { return qm_isnan(x); }
  static __device__ __forceinline__ float missing_result(const float* input, i64 at) { return input[at]; }
};
template <>
struct QmMarginOf<int> {
  typedef double Out;
  static __device__ __forceinline__ bool missing(int x) { return x == QM_NA_INTEGER; }
  static __device__ __forceinline__ double missing_result(const int*, i64) { return qm_na_real(); }
};

__device__ __forceinline__ MarginPartial qm_margin_empty() {
  MarginPartial m;
  m.sum = 0.0;
  m.count = 0;
  m.missing_at = QM_MARGIN_NONE;
  return m;
}

// Adds x, the value at `offset`, or notes a missing one.
template <class T>
__device__ __forceinline__ void qm_margin_take(MarginPartial& m, T x, i64 offset) {
  if (QmMarginOf<T>::missing(x)) {
    if (offset < m.missing_at) m.missing_at = offset;
  } else {
    m.sum += (double)x;
    m.count += 1;
  }
}

// Adds the values at offsets first, first + step, ... below end, in that order: whole rounds
// (load_round.h), every load of a round issued before its first value is added, then the
// few left.
template <class T>
__device__ __forceinline__ void qm_margin_walk(MarginPartial& m, const T* input, i64 first, i64 end, i64 step) {
  constexpr int round = qm_round_values<T>();
  i64 offset = first;
  for (; offset + (round - 1) * step < end; offset += round * step) {
    T x[round];
#pragma unroll
    for (int k = 0; k < round; ++k) x[k] = input[offset + k * step];
#pragma unroll
    for (int k = 0; k < round; ++k) qm_round_hold(x[k]);
#pragma unroll
    for (int k = 0; k < round; ++k) qm_margin_take(m, x[k], offset + k * step);
  }
  for (; offset < end; offset += step) qm_margin_take(m, input[offset], offset);
}

__device__ __forceinline__ void qm_margin_merge(MarginPartial& a, double sum, i64 count, i64 missing_at) {
  a.sum += sum;
  a.count += count;
  if (missing_at < a.missing_at) a.missing_at = missing_at;
}

template <class T>
__device__ __forceinline__ typename QmMarginOf<T>::Out qm_margin_result(const T* input, const MarginPartial& m,
                                                                        const MarginLayout& w) {
  typedef typename QmMarginOf<T>::Out Out;
  if (!w.na_rm && m.missing_at != QM_MARGIN_NONE) return QmMarginOf<T>::missing_result(input, m.missing_at);
  if (!w.mean) return (Out)m.sum;
  // With na.rm the mean is over the values present; none present gives 0 / 0, NaN, as R.
  return (Out)(m.sum / (double)(w.na_rm ? m.count : w.values));
}

// Adds up the partials of `lanes` neighbouring threads (a power of two, the same for the
// whole block), always the same pairs; the group's first thread gets the total. Every
// thread of the block must call it.
__device__ __forceinline__ void qm_margin_tree(MarginPartial& m, int lanes, qm_shared_ptr<double> sums,
                                               qm_shared_ptr<i64> counts, qm_shared_ptr<i64> missing) {
  const unsigned t = threadIdx.x;
  const unsigned lane = t & (unsigned)(lanes - 1);
  sums[t] = m.sum;
  counts[t] = m.count;
  missing[t] = m.missing_at;
  __syncthreads();
  for (unsigned half = (unsigned)lanes / 2; half > 0; half /= 2) {
    if (lane < half) {
      sums[t] = sums[t] + sums[t + half];
      counts[t] = counts[t] + counts[t + half];
      const i64 other = missing[t + half];
      if (other < missing[t]) missing[t] = other;
    }
    __syncthreads();
  }
  m.sum = sums[t];
  m.count = counts[t];
  m.missing_at = missing[t];
}

// By column: unit u is part u / outputs of column u % outputs, read by `lanes` threads.
template <class T>
__device__ __forceinline__ void qm_margin_columns(const T* input, MarginPartial* partials,
                                                  typename QmMarginOf<T>::Out* out, const MarginLayout& w,
                                                  qm_shared_ptr<double> sums, qm_shared_ptr<i64> counts,
                                                  qm_shared_ptr<i64> missing) {
  const unsigned lanes = (unsigned)w.lanes;
  const unsigned lane = threadIdx.x & (lanes - 1);
  const u64 units = (u64)w.outputs * (u64)w.parts;
  const u64 u = (u64)blockIdx.x * (blockDim.x / lanes) + threadIdx.x / lanes;
  MarginPartial m = qm_margin_empty();
  if (u < units) {
    const u64 part = u / (u64)w.outputs;  // once per thread
    const u64 column = u - part * (u64)w.outputs;
    const i64 start = (i64)part * w.chunk;
    const i64 end = start + w.chunk < w.rows ? start + w.chunk : w.rows;
    const i64 base = (i64)column * w.rows;
    qm_margin_walk(m, input, base + start + lane, base + end, (i64)lanes);
  }
  if (lanes > 1) qm_margin_tree(m, (int)lanes, sums, counts, missing);  // the same for the whole block
  if (lane != 0 || u >= units) return;
  if (w.parts == 1) {
    out[u] = qm_margin_result(input, m, w);
  } else {
    partials[u] = m;
  }
}

// By row: row blockIdx.x * lanes + lane, part blockIdx.y * (256 / lanes) + group, which
// takes columns part, part + parts, ...
template <class T>
__device__ __forceinline__ void qm_margin_rows(const T* input, MarginPartial* partials,
                                               typename QmMarginOf<T>::Out* out, const MarginLayout& w) {
  const unsigned lanes = (unsigned)w.lanes;
  const u64 row = (u64)blockIdx.x * lanes + (threadIdx.x & (lanes - 1));
  const u64 part = (u64)blockIdx.y * (blockDim.x / lanes) + threadIdx.x / lanes;
  if (row >= (u64)w.rows || part >= (u64)w.parts) return;
  MarginPartial m = qm_margin_empty();
  // Column j of the row is at j * rows + row; the part's columns are part, part + parts, ...
  const i64 step = w.parts * w.rows;
  qm_margin_walk(m, input, (i64)part * w.rows + (i64)row, w.cols * w.rows, step);
  if (w.parts == 1) {
    out[row] = qm_margin_result(input, m, w);
  } else {
    partials[part * (u64)w.rows + row] = m;
  }
}

// An output's partials (part * outputs + output): finish_lanes threads take every
// finish_lanes-th part, in order, then meet in the tree.
template <class T>
__device__ __forceinline__ void qm_margin_finish(const T* input, const MarginPartial* partials,
                                                 typename QmMarginOf<T>::Out* out, const MarginLayout& w,
                                                 qm_shared_ptr<double> sums, qm_shared_ptr<i64> counts,
                                                 qm_shared_ptr<i64> missing) {
  const unsigned lanes = (unsigned)w.finish_lanes;
  const unsigned lane = threadIdx.x & (lanes - 1);
  const u64 o = (u64)blockIdx.x * (blockDim.x / lanes) + threadIdx.x / lanes;
  MarginPartial m = qm_margin_empty();
  if (o < (u64)w.outputs) {
    for (u64 p = lane; p < (u64)w.parts; p += lanes) {
      const MarginPartial part = partials[p * (u64)w.outputs + o];
      qm_margin_merge(m, part.sum, part.count, part.missing_at);
    }
  }
  if (lanes > 1) qm_margin_tree(m, (int)lanes, sums, counts, missing);  // the same for the whole block
  if (lane == 0 && o < (u64)w.outputs) out[o] = qm_margin_result(input, m, w);
}

#define QM_MARGIN_KERNELS(suffix, T, Out)                                                                    \
  extern "C" __global__ void quillmere_margin_columns_##suffix(const T* input, MarginPartial* partials,      \
                                                               Out* out, MarginLayout w) {                   \
    if (blockDim.x != QM_MARGIN_BLOCK) return;                                                               \
    QM_SHARED(double, margin_column_sums_##suffix, QM_MARGIN_BLOCK);                                         \
    QM_SHARED(i64, margin_column_counts_##suffix, QM_MARGIN_BLOCK);                                          \
    QM_SHARED(i64, margin_column_missing_##suffix, QM_MARGIN_BLOCK);                                         \
    qm_margin_columns<T>(input, partials, out, w, margin_column_sums_##suffix, margin_column_counts_##suffix, \
                         margin_column_missing_##suffix);                                                    \
  }                                                                                                          \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_margin_columns_##suffix)                                          \
  extern "C" __global__ void quillmere_margin_rows_##suffix(const T* input, MarginPartial* partials,         \
                                                            Out* out, MarginLayout w) {                      \
    if (blockDim.x != QM_MARGIN_BLOCK) return;                                                               \
    qm_margin_rows<T>(input, partials, out, w);                                                              \
  }                                                                                                          \
  QM_REGISTER_KERNEL(quillmere_margin_rows_##suffix)                                                         \
  extern "C" __global__ void quillmere_margin_finish_##suffix(const T* input, const MarginPartial* partials, \
                                                              Out* out, MarginLayout w) {                    \
    if (blockDim.x != QM_MARGIN_BLOCK) return;                                                               \
    QM_SHARED(double, margin_finish_sums_##suffix, QM_MARGIN_BLOCK);                                         \
    QM_SHARED(i64, margin_finish_counts_##suffix, QM_MARGIN_BLOCK);                                          \
    QM_SHARED(i64, margin_finish_missing_##suffix, QM_MARGIN_BLOCK);                                         \
    qm_margin_finish<T>(input, partials, out, w, margin_finish_sums_##suffix, margin_finish_counts_##suffix, \
                        margin_finish_missing_##suffix);                                                     \
  }                                                                                                          \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_margin_finish_##suffix)

QM_MARGIN_KERNELS(f64, double, double)
QM_MARGIN_KERNELS(f32, float, float)
QM_MARGIN_KERNELS(i32, int, double)

#undef QM_MARGIN_KERNELS
