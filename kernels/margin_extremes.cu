// apply(x, MARGIN, max / min / prod, na.rm) of a column-major matrix, per row or per column,
// with base R's answer for each: max and min keep the matrix's element type (a logical
// tensor is int32 underneath, and base R's max of logicals is an integer), prod gives
// doubles for float64 and integer input and float32 for float32. The launch shapes are the
// margin sums' (margins.cu; the host's layout_margins): coalesced row walks, column groups
// meeting in shared memory, tall or wide matrices cut into parts that a finishing pass
// combines, in a fixed order.
// The walks read in the margin sums' rounds of 32 bytes (load_round.h), taking the values
// in the walk's order once a round's loads are all issued: as many bytes in flight for
// every element type, ~2 MB for a 4,000 x 4,000 matrix on an A100, against the ~900 KB its
// memory needs.
//
// Missing values only set flags, as base R's max gives NA wherever an NA is met and NaN
// only without one ("any NA trumps all NaNs"), and its long double product comes out NA
// from an NA and a NaN in either order (the NaN with the larger payload wins, and R's NA
// has one). Of equal extremes the first in R's order is kept, as R's `x > s` keeps it, so
// max(c(-0, 0)) is -0 as in R; min works on the negated values, which flips only signs.
// Products keep their power of two apart (scan.cu's QmScaledProduct), as R's long double
// product does not overflow or underflow on the way where a double one would.
//
// An output with nothing left to take (every value missing, with na.rm) is counted in
// `empty`: base R's max and min warn once for each and give -Inf and Inf. An integer
// output cannot hold those; it is left NA there for the caller, and since no other output
// of an na.rm integer result can be NA, the NAs mark exactly the empty ones.
#include "kernel_support.h"
#include "kernel_params.h"
#include "r_values.h"
#include "load_round.h"

// Missing values as the input holds them: R's NA among the NaNs (float32 cannot carry it).
__device__ __forceinline__ bool qm_extreme_missing(double x) { return qm_isnan(x); }
__device__ __forceinline__ bool qm_extreme_missing(float x) { return qm_isnan(x); }
__device__ __forceinline__ bool qm_extreme_missing(int x) { return x == QM_NA_INTEGER; }
__device__ __forceinline__ int qm_extreme_flag(double x) {
  return (__builtin_bit_cast(unsigned long long, x) & 0xFFFFFFFFULL) == 1954ULL ? QM_MARGIN_HAS_NA : QM_MARGIN_HAS_NAN;
}
__device__ __forceinline__ int qm_extreme_flag(float) { return QM_MARGIN_HAS_NAN; }
__device__ __forceinline__ int qm_extreme_flag(int) { return QM_MARGIN_HAS_NA; }

// An output in its own type (the input's for max and min, double or float for prod): the
// missing value the flags call for, or a value the double holds exactly or rounds to.
template <class Out>
struct QmExtremeOut;
template <>
struct QmExtremeOut<double> {
  static __device__ __forceinline__ double missing(int flags) {
    return (flags & QM_MARGIN_HAS_NA) ? qm_na_real() : qm_nan();
  }
  static __device__ __forceinline__ double value(double x) { return x; }
};
template <>
struct QmExtremeOut<float> {
  static __device__ __forceinline__ float missing(int) { return (float)qm_nan(); }
  static __device__ __forceinline__ float value(double x) { return (float)x; }
};
template <>
struct QmExtremeOut<int> {
  static __device__ __forceinline__ int missing(int) { return QM_NA_INTEGER; }
  // Extremes of integers are integers; only an empty one (an infinity) stays NA.
  static __device__ __forceinline__ int value(double x) { return qm_isfinite(x) ? (int)x : QM_NA_INTEGER; }
};

// max and min: the largest signed value and its offset; equal values keep the smaller
// offset, which a thread's own walk (always ascending) and every merge respect.
struct QmMarginExtremeOp {
  static __device__ __forceinline__ MarginExtremePartial empty() {
    MarginExtremePartial m;
    m.value = __builtin_bit_cast(double, 0xFFF0000000000000ULL);  // -Inf: max of nothing
    m.aux = QM_MARGIN_NONE;
    m.flags = 0;
    m.padding = 0;
    return m;
  }
  static __device__ __forceinline__ void merge(MarginExtremePartial& a, double value, i64 at) {
    if (value > a.value || (value == a.value && at < a.aux)) {
      a.value = value;
      a.aux = at;
    }
  }
  static __device__ __forceinline__ void take(MarginExtremePartial& a, double x, i64 at, const MarginLayout& w) {
    merge(a, w.op == QM_MARGIN_MIN ? -x : x, at);
  }
  static __device__ __forceinline__ double value(const MarginExtremePartial& m, const MarginLayout& w) {
    return w.op == QM_MARGIN_MIN ? -m.value : m.value;
  }
  static __device__ __forceinline__ bool nothing(const MarginExtremePartial& m) { return m.aux == QM_MARGIN_NONE; }
};

// prod: fraction * 2^aux, combined as cumprod combines (scan.cu).
struct QmMarginProdOp {
  static __device__ __forceinline__ MarginExtremePartial empty() {
    MarginExtremePartial m;
    m.value = 1.0;
    m.aux = 0;
    m.flags = 0;
    m.padding = 0;
    return m;
  }
  static __device__ __forceinline__ void merge(MarginExtremePartial& a, double fraction, i64 exponent) {
    double f = a.value * fraction;
    i64 e = a.aux + exponent;
    if (!qm_isfinite(f) || f == 0.0) {
      e = 0;
    } else if (f < 0.5 && f > -0.5) {
      f = f * 2.0;
      e -= 1;
    }
    a.value = f;
    a.aux = e;
  }
  static __device__ __forceinline__ void take(MarginExtremePartial& a, double x, i64, const MarginLayout&) {
    const QmScaledProduct s = qm_scaled_product(x);
    merge(a, s.fraction, s.exponent);
  }
  static __device__ __forceinline__ double value(const MarginExtremePartial& m, const MarginLayout&) {
    QmScaledProduct s;
    s.fraction = m.value;
    s.exponent = m.aux;
    return qm_scaled_value(s);
  }
  // A product of nothing is 1, without a warning.
  static __device__ __forceinline__ bool nothing(const MarginExtremePartial&) { return false; }
};

template <class Op, class T>
__device__ __forceinline__ void qm_extreme_take(MarginExtremePartial& m, T x, i64 offset, const MarginLayout& w) {
  if (qm_extreme_missing(x)) {
    m.flags |= qm_extreme_flag(x);
  } else {
    Op::take(m, (double)x, offset, w);
  }
}

// Takes the values at offsets first, first + step, ... below end, in that order: whole
// rounds (load_round.h), every load of a round issued before its first value is taken,
// then the few left.
template <class Op, class T>
__device__ __forceinline__ void qm_extreme_walk(MarginExtremePartial& m, const T* input, i64 first, i64 end, i64 step,
                                                const MarginLayout& w) {
  constexpr int round = qm_round_values<T>();
  i64 offset = first;
  for (; offset + (round - 1) * step < end; offset += round * step) {
    T x[round];
#pragma unroll
    for (int k = 0; k < round; ++k) x[k] = input[offset + k * step];
#pragma unroll
    for (int k = 0; k < round; ++k) qm_round_hold(x[k]);
#pragma unroll
    for (int k = 0; k < round; ++k) qm_extreme_take<Op>(m, x[k], offset + k * step, w);
  }
  for (; offset < end; offset += step) qm_extreme_take<Op>(m, input[offset], offset, w);
}

// The output's value; counts the output in `empty` when nothing was left to take.
template <class Op, class Out>
__device__ __forceinline__ void qm_extreme_write(const MarginExtremePartial& m, Out* out, u64 o, int* empty,
                                                 const MarginLayout& w) {
  if (!w.na_rm && m.flags != 0) {
    out[o] = QmExtremeOut<Out>::missing(m.flags);
    return;
  }
  // -Inf for max and Inf for min as base R gives them; NA for integers
  if (Op::nothing(m)) atomicAdd(empty, 1);
  out[o] = QmExtremeOut<Out>::value(Op::value(m, w));
}

// Merges the partials of `lanes` neighbouring threads (a power of two, the same for the
// whole block), always the same pairs; the group's first thread gets the result. Every
// thread of the block must call it.
template <class Op>
__device__ __forceinline__ void qm_extreme_tree(MarginExtremePartial& m, int lanes, qm_shared_ptr<double> values,
                                                qm_shared_ptr<i64> auxes, qm_shared_ptr<int> flags) {
  const unsigned t = threadIdx.x;
  const unsigned lane = t & (unsigned)(lanes - 1);
  values[t] = m.value;
  auxes[t] = m.aux;
  flags[t] = m.flags;
  __syncthreads();
  for (unsigned half = (unsigned)lanes / 2; half > 0; half /= 2) {
    if (lane < half) {
      MarginExtremePartial a;
      a.value = values[t];
      a.aux = auxes[t];
      Op::merge(a, values[t + half], auxes[t + half]);
      values[t] = a.value;
      auxes[t] = a.aux;
      flags[t] = flags[t] | flags[t + half];
    }
    __syncthreads();
  }
  m.value = values[t];
  m.aux = auxes[t];
  m.flags = flags[t];
}

// By column: unit u is part u / outputs of column u % outputs, read by `lanes` threads.
template <class Op, class T, class Out>
__device__ __forceinline__ void qm_extreme_columns(const T* input, MarginExtremePartial* partials, Out* out,
                                                   int* empty, const MarginLayout& w, qm_shared_ptr<double> values,
                                                   qm_shared_ptr<i64> auxes, qm_shared_ptr<int> flags) {
  const unsigned lanes = (unsigned)w.lanes;
  const unsigned lane = threadIdx.x & (lanes - 1);
  const u64 units = (u64)w.outputs * (u64)w.parts;
  const u64 u = (u64)blockIdx.x * (blockDim.x / lanes) + threadIdx.x / lanes;
  MarginExtremePartial m = Op::empty();
  if (u < units) {
    const u64 part = u / (u64)w.outputs;  // once per thread
    const u64 column = u - part * (u64)w.outputs;
    const i64 start = (i64)part * w.chunk;
    const i64 end = start + w.chunk < w.rows ? start + w.chunk : w.rows;
    const i64 base = (i64)column * w.rows;
    qm_extreme_walk<Op>(m, input, base + start + lane, base + end, (i64)lanes, w);
  }
  if (lanes > 1) qm_extreme_tree<Op>(m, (int)lanes, values, auxes, flags);  // the same for the whole block
  if (lane != 0 || u >= units) return;
  if (w.parts == 1) {
    qm_extreme_write<Op>(m, out, u, empty, w);
  } else {
    partials[u] = m;
  }
}

// By row: row blockIdx.x * lanes + lane, part blockIdx.y * (256 / lanes) + group, which
// takes columns part, part + parts, ...
template <class Op, class T, class Out>
__device__ __forceinline__ void qm_extreme_rows(const T* input, MarginExtremePartial* partials, Out* out, int* empty,
                                                const MarginLayout& w) {
  const unsigned lanes = (unsigned)w.lanes;
  const u64 row = (u64)blockIdx.x * lanes + (threadIdx.x & (lanes - 1));
  const u64 part = (u64)blockIdx.y * (blockDim.x / lanes) + threadIdx.x / lanes;
  if (row >= (u64)w.rows || part >= (u64)w.parts) return;
  MarginExtremePartial m = Op::empty();
  // Column j of the row is at j * rows + row; the part's columns are part, part + parts, ...
  qm_extreme_walk<Op>(m, input, (i64)part * w.rows + (i64)row, w.cols * w.rows, w.parts * w.rows, w);
  if (w.parts == 1) {
    qm_extreme_write<Op>(m, out, row, empty, w);
  } else {
    partials[part * (u64)w.rows + row] = m;
  }
}

// An output's partials (part * outputs + output): finish_lanes threads take every
// finish_lanes-th part, in order, then meet in the tree.
template <class Op, class Out>
__device__ __forceinline__ void qm_extreme_finish(const MarginExtremePartial* partials, Out* out, int* empty,
                                                  const MarginLayout& w, qm_shared_ptr<double> values,
                                                  qm_shared_ptr<i64> auxes, qm_shared_ptr<int> flags) {
  const unsigned lanes = (unsigned)w.finish_lanes;
  const unsigned lane = threadIdx.x & (lanes - 1);
  const u64 o = (u64)blockIdx.x * (blockDim.x / lanes) + threadIdx.x / lanes;
  MarginExtremePartial m = Op::empty();
  if (o < (u64)w.outputs) {
    for (u64 p = lane; p < (u64)w.parts; p += lanes) {
      const MarginExtremePartial part = partials[p * (u64)w.outputs + o];
      Op::merge(m, part.value, part.aux);
      m.flags |= part.flags;
    }
  }
  if (lanes > 1) qm_extreme_tree<Op>(m, (int)lanes, values, auxes, flags);  // the same for the whole block
  if (lane == 0 && o < (u64)w.outputs) qm_extreme_write<Op>(m, out, o, empty, w);
}

#define QM_MARGIN_EXTREME_KERNELS(name, Op, suffix, T, Out)                                                      \
  extern "C" __global__ void quillmere_##name##_columns_##suffix(const T* input, MarginExtremePartial* partials, \
                                                                 Out* out, int* empty, MarginLayout w) {         \
    if (blockDim.x != QM_MARGIN_BLOCK) return;                                                                   \
    QM_SHARED(double, name##_column_values_##suffix, QM_MARGIN_BLOCK);                                           \
    QM_SHARED(i64, name##_column_auxes_##suffix, QM_MARGIN_BLOCK);                                               \
    QM_SHARED(int, name##_column_flags_##suffix, QM_MARGIN_BLOCK);                                               \
    qm_extreme_columns<Op, T>(input, partials, out, empty, w, name##_column_values_##suffix,                     \
                              name##_column_auxes_##suffix, name##_column_flags_##suffix);                       \
  }                                                                                                              \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_##name##_columns_##suffix)                                            \
  extern "C" __global__ void quillmere_##name##_rows_##suffix(const T* input, MarginExtremePartial* partials,    \
                                                              Out* out, int* empty, MarginLayout w) {            \
    if (blockDim.x != QM_MARGIN_BLOCK) return;                                                                   \
    qm_extreme_rows<Op, T>(input, partials, out, empty, w);                                                      \
  }                                                                                                              \
  QM_REGISTER_KERNEL(quillmere_##name##_rows_##suffix)                                                           \
  extern "C" __global__ void quillmere_##name##_finish_##suffix(const MarginExtremePartial* partials, Out* out,  \
                                                                int* empty, MarginLayout w) {                    \
    if (blockDim.x != QM_MARGIN_BLOCK) return;                                                                   \
    QM_SHARED(double, name##_finish_values_##suffix, QM_MARGIN_BLOCK);                                           \
    QM_SHARED(i64, name##_finish_auxes_##suffix, QM_MARGIN_BLOCK);                                               \
    QM_SHARED(int, name##_finish_flags_##suffix, QM_MARGIN_BLOCK);                                               \
    qm_extreme_finish<Op>(partials, out, empty, w, name##_finish_values_##suffix,                                \
                          name##_finish_auxes_##suffix, name##_finish_flags_##suffix);                           \
  }                                                                                                              \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_##name##_finish_##suffix)

QM_MARGIN_EXTREME_KERNELS(margin_extreme, QmMarginExtremeOp, f64, double, double)
QM_MARGIN_EXTREME_KERNELS(margin_extreme, QmMarginExtremeOp, f32, float, float)
QM_MARGIN_EXTREME_KERNELS(margin_extreme, QmMarginExtremeOp, i32, int, int)
QM_MARGIN_EXTREME_KERNELS(margin_prod, QmMarginProdOp, f64, double, double)
QM_MARGIN_EXTREME_KERNELS(margin_prod, QmMarginProdOp, f32, float, float)
QM_MARGIN_EXTREME_KERNELS(margin_prod, QmMarginProdOp, i32, int, double)

#undef QM_MARGIN_EXTREME_KERNELS
