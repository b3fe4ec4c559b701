// Partial sums down the columns of a column-major rows x cols matrix of doubles or floats, the first step of
// every per-column statistic (means, scales, PCA's centring). Part g of column c (see
// qm_column_parts in launch_layout.h) adds values g, g + parts, g + 2 parts, ... in that
// order and writes sums[c * parts + g] (and, when asked, how many values it took to
// counts[c * parts + g]). The host then folds the partials (and the counts) as sums of
// their own, rows = the old parts, until one is left per column. The order of every addition is fixed by the shape
// alone, so a statistic never depends on scheduling, and no kernel waits at a barrier.
//
// mode, what a part adds up (center[c] is the column's centre where one is used):
//  QM_PARTIAL_SUM        x; varies[c] is marked (when not null) if x differs from the
//                        column's first value, so the host can tell a constant column
//  QM_PARTIAL_DEVIATION  x - center[c]
//  QM_PARTIAL_SQUARES    (x - center[c])^2, each term one rounding (qm_fma)
// The plain sums carry what their additions round away (Neumaier's compensation), so a
// column's sum is nearly always the correctly rounded one, whatever the order; base R sums
// in long double.
//  QM_PARTIAL_SUM_PRESENT x over the values that are not NaN (NA included), and their count
//  QM_PARTIAL_SQUARES_PRESENT (x - center[c])^2 over the deviations that are not NaN, and
//                        their count
#include "kernel_support.h"
#include "launch_layout.h"

#define QM_PARTIAL_SUM 0
#define QM_PARTIAL_DEVIATION 1
#define QM_PARTIAL_SQUARES 2
#define QM_PARTIAL_SUM_PRESENT 3
#define QM_PARTIAL_SQUARES_PRESENT 4
// Bytes a thread loads in one round (8 doubles or 16 floats), all in flight before the
// first value is added. float32 values are widened: every sum is a double.
#define QM_PARTIAL_ROUND_BYTES 64

template <class T>
__device__ __forceinline__ void qm_column_partials(const T* input, const double* center, double* sums, double* counts,
                                                   int* varies, int rows, int cols, int parts, int mode) {
  constexpr int round = QM_PARTIAL_ROUND_BYTES / (int)sizeof(T);
  const int lanes = qm_part_lanes(parts);
  const u64 part = (u64)blockIdx.x * (u64)lanes + (u64)((int)threadIdx.x & (lanes - 1));
  if (part >= (u64)parts) return;
  const u64 stride = (u64)parts;
  const u64 per_block = (u64)(QM_LAYOUT_THREADS / lanes);
  const bool present_only = mode == QM_PARTIAL_SUM_PRESENT || mode == QM_PARTIAL_SQUARES_PRESENT;
  const bool squares = mode == QM_PARTIAL_SQUARES || mode == QM_PARTIAL_SQUARES_PRESENT;
  const bool centred = mode == QM_PARTIAL_DEVIATION || squares;
  for (u64 c = (u64)blockIdx.y * per_block + (u64)threadIdx.x / (u64)lanes; c < (u64)cols;
       c += (u64)gridDim.y * per_block) {
    const T* column = input + c * (u64)rows;
    const double mid = centred ? center[c] : 0.0;
    const double first = (double)column[0];
    double sum = 0.0;
    double lost = 0.0;  // what the plain sums' additions rounded away (Neumaier)
    double count = 0.0;
    bool constant = true;
    auto add = [&](double v) {
      const double d = centred ? v - mid : v;
      if (present_only && qm_isnan(d)) return;
      if (squares) {
        sum = qm_fma(d, d, sum);
      } else {
        const double t = sum + d;
        lost += qm_fabs(sum) >= qm_fabs(d) ? (sum - t) + d : (d - t) + sum;
        sum = t;
      }
      count += 1.0;
      constant = constant && v == first;
    };
    // Whole rounds, every load in flight before the first add, then the few values left.
    u64 base = part;
    for (; base + (u64)(round - 1) * stride < (u64)rows; base += stride * (u64)round) {
      T x[round];
      const T* at = column + base;
#pragma unroll
      for (int k = 0; k < round; ++k) x[k] = at[(u64)k * stride];
#pragma unroll
      for (int k = 0; k < round; ++k) add((double)x[k]);
    }
    for (; base < (u64)rows; base += stride) add((double)column[base]);
    // With an infinity among the values the correction is NaN; the sum is what counts then.
    sums[c * stride + part] = squares || !qm_isfinite(sum + lost) ? sum : sum + lost;
    if (counts) counts[c * stride + part] = count;
    if (varies && mode == QM_PARTIAL_SUM && !constant) atomicExch(&varies[c], 1);
  }
}

#define QM_COLUMN_PARTIALS_KERNEL(name, T)                                                                  \
  extern "C" __global__ void name(const T* input, const double* center, double* sums, double* counts,       \
                                  int* varies, int rows, int cols, int parts, int mode) {                   \
    qm_column_partials(input, center, sums, counts, varies, rows, cols, parts, mode);                       \
  }                                                                                                         \
  QM_REGISTER_KERNEL(name)

QM_COLUMN_PARTIALS_KERNEL(quillmere_column_partials_f64, double)
QM_COLUMN_PARTIALS_KERNEL(quillmere_column_partials_f32, float)

#undef QM_COLUMN_PARTIALS_KERNEL
