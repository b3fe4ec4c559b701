// Prefix sums (cumsum) and logical-mask selection and assignment over a whole tensor, in
// three passes, one block per chunk of QM_SCAN_CHUNK values:
//  1. every block reduces its chunk to one total (cumsum_totals_*, mask_count_i32);
//  2. one block turns the totals into each chunk's starting value, and puts the grand
//     total after them (scan_totals_*); there are n / 2048 totals, so its threads each walk
//     a short run;
//  3. every block scans its chunk again from its starting value and writes its part of the
//     result (cumsum_apply_*, masked_select_*, masked_assign_*).
// A chunk is read from global memory with neighbouring threads on neighbouring values into
// shared memory; thread t then works on the chunk's values 8t .. 8t + 7 in order. The host
// launches these kernels with exactly QM_SCAN_THREADS threads a block.
#include "kernel_support.h"
#include "kernel_params.h"
#include "r_values.h"

#define QM_SCAN_THREADS 256
#define QM_SCAN_ITEMS 8
#define QM_SCAN_CHUNK ((int)(QM_SCAN_THREADS * QM_SCAN_ITEMS))  // one int constant, not a product to widen
#define QM_SCAN_WARPS (QM_SCAN_THREADS / QM_WARP_LANES)
// The shared slot of chunk value j: one word of padding every 32 slots puts the first
// values of a warp's 32 runs (8t + t / 4 for t = 0..31) in 32 different banks.
#define QM_SCAN_SLOT(j) ((j) + ((j) >> 5))
#define QM_SCAN_SLOTS QM_SCAN_SLOT(QM_SCAN_CHUNK)

// QmIntSum (kernel_params.h) is what R's integer cumsum needs: an overflow anywhere before
// makes the rest NA. Combining a run with the run after it is associative, so blocks can
// scan their parts independently.

// Double sums keep the first NaN's bits, as R's sequential sum does on NA and NaN. The
// chunks add in a tree, not one after another, so a NaN made by Inf + -Inf and an NA met
// later can come out in the other order than R's (both are NA to is.na).
__device__ __forceinline__ double qm_scan_combine(double a, double b) {
  if (qm_isnan(a)) return a;
  if (qm_isnan(b)) return b;
  return a + b;
}
__device__ __forceinline__ i64 qm_scan_combine(i64 a, i64 b) { return a + b; }
__device__ __forceinline__ QmIntSum qm_scan_combine(const QmIntSum& a, const QmIntSum& b) {
  QmIntSum c;
  c.sum = a.sum + b.sum;
  c.high = a.high > a.sum + b.high ? a.high : a.sum + b.high;
  c.low = a.low < a.sum + b.low ? a.low : a.sum + b.low;
  c.missing = a.missing | b.missing;
  return c;
}

__device__ __forceinline__ double qm_scan_value(double x) { return x; }
__device__ __forceinline__ double qm_scan_value(float x) { return (double)x; }
__device__ __forceinline__ QmIntSum qm_scan_value(int x) {
  QmIntSum s;
  const bool missing = x == QM_NA_INTEGER;
  s.sum = missing ? 0 : x;
  s.high = s.sum;
  s.low = s.sum;
  s.missing = missing ? 1 : 0;
  return s;
}

template <class T>
struct QmScanState;
template <>
struct QmScanState<double> {
  typedef double type;
};
template <>
struct QmScanState<float> {
  typedef double type;
};
template <>
struct QmScanState<int> {
  typedef QmIntSum type;
};

// The missing value of each element type: R's NA for doubles and integers, NaN for float32.
__device__ __forceinline__ double qm_missing_value(double) { return qm_na_real(); }
__device__ __forceinline__ float qm_missing_value(float) { return (float)qm_nan(); }
__device__ __forceinline__ int qm_missing_value(int) { return QM_NA_INTEGER; }

__device__ __forceinline__ bool qm_mask_true(int m) { return m != 0 && m != QM_NA_INTEGER; }

// The exclusive scan of one value per thread across the block (earlier threads first):
// what the threads before this one hold, and the block's total. Every thread of the block
// must call it. Op gives the State, its identity() and an associative combine(earlier, later).
template <class S>
struct QmBlockScan {
  S before;
  S total;
};

// Each warp scans its lanes with shuffles (Hillis-Steele: after the step of distance d, lane
// l holds lanes l - 2d + 1 .. l), its last lane leaves the warp's total in `warp_totals`
// (QM_SCAN_WARPS states), and after one barrier every thread combines the totals of the
// warps before its own.
template <class Op>
__device__ __forceinline__ QmBlockScan<typename Op::State> qm_block_exclusive_scan_with(
    qm_shared_ptr<typename Op::State> warp_totals, typename Op::State mine) {
  typedef typename Op::State S;
  const unsigned lane = threadIdx.x % QM_WARP_LANES;
  const unsigned warp = threadIdx.x / QM_WARP_LANES;
  S inclusive = mine;
#pragma unroll
  for (unsigned d = 1; d < QM_WARP_LANES; d <<= 1) {
    const S earlier = qm_shfl_up_record(QM_FULL_WARP, inclusive, d);
    if (lane >= d) inclusive = Op::combine(earlier, inclusive);
  }
  S before_in_warp = qm_shfl_up_record(QM_FULL_WARP, inclusive, 1u);
  if (lane == 0) before_in_warp = Op::identity();
  if (lane == QM_WARP_LANES - 1) warp_totals[warp] = inclusive;
  __syncthreads();
  S running = Op::identity();
  unsigned w = 0;
  for (; w < warp; ++w) running = Op::combine(running, (S)warp_totals[w]);
  QmBlockScan<S> result;
  result.before = Op::combine(running, before_in_warp);
  for (; w < QM_SCAN_WARPS; ++w) running = Op::combine(running, (S)warp_totals[w]);
  result.total = running;
  __syncthreads();  // the warp totals may be written again after this
  return result;
}

// The block's total alone, for the passes that need no thread's place in it: each warp
// combines its lanes with shuffles, and thread 0 combines the warps' totals in order. The
// combines need not commute (the first missing value wins), so neighbours meet first: after
// the step of distance d, a lane l that is a multiple of 2d holds lanes l .. l + 2d - 1 in
// order, and lane 0 ends with the whole warp. Every thread of the block must call it; the
// result is thread 0's.
template <class Op>
__device__ __forceinline__ typename Op::State qm_block_total_with(qm_shared_ptr<typename Op::State> warp_totals,
                                                                  typename Op::State mine) {
  typedef typename Op::State S;
  S total = mine;
#pragma unroll
  for (unsigned d = 1; d < QM_WARP_LANES; d <<= 1) {
    total = Op::combine(total, qm_shfl_down_record(QM_FULL_WARP, total, d));
  }
  if (threadIdx.x % QM_WARP_LANES == 0) warp_totals[threadIdx.x / QM_WARP_LANES] = total;
  __syncthreads();
  if (threadIdx.x == 0) {
    for (unsigned w = 1; w < QM_SCAN_WARPS; ++w) total = Op::combine(total, (S)warp_totals[w]);
  }
  __syncthreads();  // the warp totals may be written again after this
  return total;
}

// Sums (cumsum, mask ranks): the zero state is the identity.
template <class S>
struct QmScanSum {
  typedef S State;
  static __device__ __forceinline__ S identity() { return S(); }
  static __device__ __forceinline__ S combine(const S& a, const S& b) { return qm_scan_combine(a, b); }
};

template <class S>
__device__ __forceinline__ QmBlockScan<S> qm_block_exclusive_scan(qm_shared_ptr<S> scratch, S mine) {
  return qm_block_exclusive_scan_with<QmScanSum<S> >(scratch, mine);
}

template <class S>
__device__ __forceinline__ S qm_block_total(qm_shared_ptr<S> scratch, S mine) {
  return qm_block_total_with<QmScanSum<S> >(scratch, mine);
}

// Chunk values into their shared slots, neighbouring threads on neighbouring addresses.
template <class T>
__device__ __forceinline__ void qm_scan_stage(const T* source, qm_shared_ptr<T> stage, u64 base, u64 n) {
  for (unsigned j = threadIdx.x; j < QM_SCAN_CHUNK; j += QM_SCAN_THREADS) {
    if (base + j < n) stage[QM_SCAN_SLOT(j)] = source[base + j];
  }
}

template <class T>
__device__ __forceinline__ void qm_cumsum_totals(const T* in, typename QmScanState<T>::type* totals, u64 n,
                                                 qm_shared_ptr<T> stage,
                                                 qm_shared_ptr<typename QmScanState<T>::type> scratch) {
  typedef typename QmScanState<T>::type S;
  const u64 base = (u64)blockIdx.x * QM_SCAN_CHUNK;
  qm_scan_stage(in, stage, base, n);
  __syncthreads();
  S run = S();
  for (unsigned j = threadIdx.x * QM_SCAN_ITEMS; j < (threadIdx.x + 1) * QM_SCAN_ITEMS; ++j) {
    if (base + j < n) run = qm_scan_combine(run, qm_scan_value((T)stage[QM_SCAN_SLOT(j)]));
  }
  const S total = qm_block_total(scratch, run);
  if (threadIdx.x == 0) totals[blockIdx.x] = total;
}

__device__ __forceinline__ double qm_cumsum_result(double s, double*, int*) { return s; }
__device__ __forceinline__ float qm_cumsum_result(double s, float*, int*) { return (float)s; }
// NA from the first NA or the first sum outside R's integer range on; an overflow before
// any NA is reported, for R's warning.
__device__ __forceinline__ int qm_cumsum_result(const QmIntSum& s, int*, int* overflow) {
  const bool outside = s.high > 2147483647LL || s.low < -2147483647LL;
  if (outside && !s.missing) atomicExch(overflow, 1);  // only ever set
  return (outside || s.missing) ? QM_NA_INTEGER : (int)s.sum;
}

template <class T>
__device__ __forceinline__ void qm_cumsum_apply(const T* in, const typename QmScanState<T>::type* offsets, T* out,
                                                int* overflow, u64 n, qm_shared_ptr<T> stage,
                                                qm_shared_ptr<typename QmScanState<T>::type> scratch) {
  typedef typename QmScanState<T>::type S;
  const u64 base = (u64)blockIdx.x * QM_SCAN_CHUNK;
  qm_scan_stage(in, stage, base, n);
  __syncthreads();
  const unsigned first = threadIdx.x * QM_SCAN_ITEMS;
  S run = S();
  for (unsigned j = first; j < first + QM_SCAN_ITEMS; ++j) {
    if (base + j < n) run = qm_scan_combine(run, qm_scan_value((T)stage[QM_SCAN_SLOT(j)]));
  }
  S running = qm_scan_combine(offsets[blockIdx.x], qm_block_exclusive_scan(scratch, run).before);
  // Each thread rewrites only its own run's slots, which no other thread reads now.
  for (unsigned j = first; j < first + QM_SCAN_ITEMS; ++j) {
    if (base + j >= n) break;
    running = qm_scan_combine(running, qm_scan_value((T)stage[QM_SCAN_SLOT(j)]));
    stage[QM_SCAN_SLOT(j)] = qm_cumsum_result(running, (T*)0, overflow);
  }
  __syncthreads();
  for (unsigned j = threadIdx.x; j < QM_SCAN_CHUNK; j += QM_SCAN_THREADS) {
    if (base + j < n) out[base + j] = stage[QM_SCAN_SLOT(j)];
  }
}

#define QM_CUMSUM_KERNELS(suffix, T, S)                                                               \
  extern "C" __global__ void quillmere_cumsum_totals_##suffix(const T* in, S* totals, u64 n) {        \
    if (blockDim.x != QM_SCAN_THREADS) return;                                                        \
    QM_SHARED(T, stage, QM_SCAN_SLOTS);                                                               \
    QM_SHARED(S, scratch, QM_SCAN_WARPS);                                                             \
    qm_cumsum_totals<T>(in, totals, n, stage, scratch);                                               \
  }                                                                                                   \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_cumsum_totals_##suffix)                                    \
  extern "C" __global__ void quillmere_cumsum_apply_##suffix(const T* in, const S* offsets, T* out,   \
                                                             int* overflow, u64 n) {                  \
    if (blockDim.x != QM_SCAN_THREADS) return;                                                        \
    QM_SHARED(T, stage, QM_SCAN_SLOTS);                                                               \
    QM_SHARED(S, scratch, QM_SCAN_WARPS);                                                             \
    qm_cumsum_apply<T>(in, offsets, out, overflow, n, stage, scratch);                                \
  }                                                                                                   \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_cumsum_apply_##suffix)

QM_CUMSUM_KERNELS(f64, double, double)
QM_CUMSUM_KERNELS(f32, float, double)
QM_CUMSUM_KERNELS(i32, int, QmIntSum)

#undef QM_CUMSUM_KERNELS

// The chunk totals (blocks of them) turned in place into each chunk's starting value, the
// grand total written after them; one block. Thread t owns one contiguous run of totals.
template <class S>
__device__ __forceinline__ void qm_scan_totals(S* totals, u64 blocks, qm_shared_ptr<S> scratch) {
  const u64 run = (blocks + QM_SCAN_THREADS - 1) / QM_SCAN_THREADS;  // once per thread
  const u64 t = threadIdx.x;
  const u64 begin = t * run < blocks ? t * run : blocks;
  const u64 end = begin + run < blocks ? begin + run : blocks;
  S sum = S();
  for (u64 c = begin; c < end; ++c) sum = qm_scan_combine(sum, totals[c]);
  const QmBlockScan<S> scan = qm_block_exclusive_scan(scratch, sum);
  S running = scan.before;
  for (u64 c = begin; c < end; ++c) {
    const S value = totals[c];
    totals[c] = running;
    running = qm_scan_combine(running, value);
  }
  if (t == 0) totals[blocks] = scan.total;
}

#define QM_SCAN_TOTALS_KERNEL(suffix, S)                                                 \
  extern "C" __global__ void quillmere_scan_totals_##suffix(S* totals, u64 blocks) {     \
    if (blockDim.x != QM_SCAN_THREADS || gridDim.x != 1) return;                         \
    QM_SHARED(S, scratch, QM_SCAN_WARPS);                                                \
    qm_scan_totals<S>(totals, blocks, scratch);                                          \
  }                                                                                      \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_scan_totals_##suffix)

QM_SCAN_TOTALS_KERNEL(f64, double)
QM_SCAN_TOTALS_KERNEL(i32, QmIntSum)
QM_SCAN_TOTALS_KERNEL(count, i64)

#undef QM_SCAN_TOTALS_KERNEL

// How many mask values of each chunk select: TRUE, and NA too when count_na (x[mask] gives
// an NA for each NA of the mask). *has_na is set when the mask holds an NA.
extern "C" __global__ void quillmere_mask_count_i32(const int* mask, i64* counts, int* has_na, int count_na,
                                                    u64 n) {
  if (blockDim.x != QM_SCAN_THREADS) return;
  QM_SHARED(i64, scratch, QM_SCAN_WARPS);
  const u64 base = (u64)blockIdx.x * QM_SCAN_CHUNK;
  i64 count = 0;
  bool missing = false;
  for (unsigned j = threadIdx.x; j < QM_SCAN_CHUNK; j += QM_SCAN_THREADS) {
    if (base + j >= n) break;
    const int m = mask[base + j];
    missing = missing || m == QM_NA_INTEGER;
    count += (qm_mask_true(m) || (count_na && m == QM_NA_INTEGER)) ? 1 : 0;
  }
  if (missing) atomicExch(has_na, 1);  // only ever set
  const i64 total = qm_block_total<i64>(scratch, count);
  if (threadIdx.x == 0) counts[blockIdx.x] = total;
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_mask_count_i32)

// Each chunk place's rank among the chunk's selected places, into `ranks` (which first
// holds the chunk's mask values): 2 * rank + 1 for an NA of the mask, 2 * rank for TRUE,
// -1 for a place left alone. An NA selects only when select_na. Returns the chunk's count.
__device__ __forceinline__ int qm_mask_ranks(const int* mask, qm_shared_ptr<int> ranks, qm_shared_ptr<i64> scratch,
                                             u64 base, u64 n, bool select_na) {
  qm_scan_stage(mask, ranks, base, n);
  __syncthreads();
  const unsigned first = threadIdx.x * QM_SCAN_ITEMS;
  int count = 0;
  for (unsigned j = first; j < first + QM_SCAN_ITEMS; ++j) {
    if (base + j >= n) break;
    const int m = ranks[QM_SCAN_SLOT(j)];
    if (qm_mask_true(m) || (select_na && m == QM_NA_INTEGER)) ++count;
  }
  const QmBlockScan<i64> scan = qm_block_exclusive_scan<i64>(scratch, count);
  int rank = (int)scan.before;
  // Each thread rewrites only its own run's slots, which no other thread reads now.
  for (unsigned j = first; j < first + QM_SCAN_ITEMS; ++j) {
    if (base + j >= n) break;
    const int m = ranks[QM_SCAN_SLOT(j)];
    int code = -1;
    if (qm_mask_true(m)) {
      code = 2 * rank++;
    } else if (select_na && m == QM_NA_INTEGER) {
      code = 2 * rank++ + 1;
    }
    ranks[QM_SCAN_SLOT(j)] = code;
  }
  __syncthreads();
  return (int)scan.total;
}

// x[mask]: every selected value written at its chunk's starting place (offsets from
// scan_totals_count) plus its rank; an NA in the mask gives a missing value. Reads are
// coalesced, and so are the writes wherever the mask selects runs of neighbours.
template <class T>
__device__ __forceinline__ void qm_masked_select(const T* x, const int* mask, const i64* offsets, T* out, u64 n,
                                                 qm_shared_ptr<int> ranks, qm_shared_ptr<i64> scratch) {
  const u64 base = (u64)blockIdx.x * QM_SCAN_CHUNK;
  qm_mask_ranks(mask, ranks, scratch, base, n, true);
  const i64 start = offsets[blockIdx.x];
  for (unsigned j = threadIdx.x; j < QM_SCAN_CHUNK; j += QM_SCAN_THREADS) {
    const u64 i = base + j;
    if (i >= n) break;
    const int code = ranks[QM_SCAN_SLOT(j)];
    if (code >= 0) out[start + (code >> 1)] = (code & 1) ? qm_missing_value((T)0) : x[i];
  }
}

// x[mask] <- value: a copy of x with the TRUE places replaced. One value fills them all
// (an NA in the mask then counts as FALSE, as in R). Otherwise the k-th TRUE place, counted
// over the whole tensor, takes value[k mod value_length]; the host refuses NA masks there,
// as R does.
template <class T>
__device__ __forceinline__ void qm_masked_assign(const T* x, const int* mask, const T* value, const i64* offsets,
                                                 T* out, int value_length, u64 n, qm_shared_ptr<int> ranks,
                                                 qm_shared_ptr<i64> scratch) {
  const u64 base = (u64)blockIdx.x * QM_SCAN_CHUNK;
  if (value_length == 1) {  // the same branch for the whole launch: no barrier is skipped by some
    const T fill = value[0];
    for (unsigned j = threadIdx.x; j < QM_SCAN_CHUNK; j += QM_SCAN_THREADS) {
      const u64 i = base + j;
      if (i < n) out[i] = qm_mask_true(mask[i]) ? fill : x[i];
    }
    return;
  }
  qm_mask_ranks(mask, ranks, scratch, base, n, false);
  // The chunk's first rank modulo the value length, once per thread; below, only a
  // 32-bit remainder, and only where the values wrap around.
  const unsigned length = (unsigned)value_length;
  const unsigned start = (unsigned)((u64)offsets[blockIdx.x] % length);
  for (unsigned j = threadIdx.x; j < QM_SCAN_CHUNK; j += QM_SCAN_THREADS) {
    const u64 i = base + j;
    if (i >= n) break;
    const int code = ranks[QM_SCAN_SLOT(j)];
    if (code < 0) {
      out[i] = x[i];
    } else {
      const unsigned k = start + (unsigned)(code >> 1);
      out[i] = value[k < length ? k : k % length];
    }
  }
}

#define QM_MASK_KERNELS(suffix, T)                                                                       \
  extern "C" __global__ void quillmere_masked_select_##suffix(const T* x, const int* mask,               \
                                                              const i64* offsets, T* out, u64 n) {        \
    if (blockDim.x != QM_SCAN_THREADS) return;                                                           \
    QM_SHARED(int, ranks, QM_SCAN_SLOTS);                                                                \
    QM_SHARED(i64, scratch, QM_SCAN_WARPS);                                                              \
    qm_masked_select<T>(x, mask, offsets, out, n, ranks, scratch);                                       \
  }                                                                                                      \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_masked_select_##suffix)                                       \
  extern "C" __global__ void quillmere_masked_assign_##suffix(const T* x, const int* mask, const T* value, \
                                                              const i64* offsets, T* out,                 \
                                                              int value_length, u64 n) {                  \
    if (blockDim.x != QM_SCAN_THREADS || value_length < 1) return;                                       \
    QM_SHARED(int, ranks, QM_SCAN_SLOTS);                                                                \
    QM_SHARED(i64, scratch, QM_SCAN_WARPS);                                                              \
    qm_masked_assign<T>(x, mask, value, offsets, out, value_length, n, ranks, scratch);                  \
  }                                                                                                      \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_masked_assign_##suffix)

QM_MASK_KERNELS(f64, double)
QM_MASK_KERNELS(f32, float)
QM_MASK_KERNELS(i32, int)

#undef QM_MASK_KERNELS

// cumprod, cummax and cummin in the same three passes. Each operation is an Op: the value a
// chunk slot holds (Staged, also the result's element type), the State carried between
// values, and an associative combine(earlier, later) with its identity.
//
// R lets the first NA or NaN run on to the end (for integers, NA from the first NA): the
// combines keep the earlier missing value's bits, which a GPU's arithmetic would not (it
// returns a canonical NaN). As for cumsum, chunks meet in a tree, so a NaN that a product
// makes from its values (Inf * 0) and an NA met later can come out in the other order than
// R's (both are NA to is.na).

// 2^k for k in [-1022, 1023], exactly.
__device__ __forceinline__ double qm_pow2(int k) {
  return __builtin_bit_cast(double, (unsigned long long)(k + 1023) << 52);
}

__device__ __forceinline__ QmScaledProduct qm_scaled_product(double x) {
  QmScaledProduct s;
  s.fraction = x;
  s.exponent = 0;
  if (!qm_isfinite(x) || x == 0.0) return s;
  unsigned long long bits = __builtin_bit_cast(unsigned long long, x);
  long long biased = (long long)((bits >> 52) & 0x7ffULL);
  long long adjust = 0;
  if (biased == 0) {  // subnormal: scaled into the normal range first, exactly
    bits = __builtin_bit_cast(unsigned long long, x * qm_pow2(54));
    biased = (long long)((bits >> 52) & 0x7ffULL);
    adjust = -54;
  }
  s.exponent = biased - 1022 + adjust;
  s.fraction = __builtin_bit_cast(double, (bits & ~(0x7ffULL << 52)) | (1022ULL << 52));
  return s;
}

// The product as a double, rounded once: the fraction times 2^exponent in two exact steps
// and one rounding one (overflow to Inf and gradual underflow included). Exponents past
// +-1100 give Inf or zero whatever the fraction, so they are clamped there first.
__device__ __forceinline__ double qm_scaled_value(const QmScaledProduct& s) {
  if (!qm_isfinite(s.fraction) || s.fraction == 0.0) return s.fraction;
  const long long e = s.exponent > 1100 ? 1100 : (s.exponent < -1100 ? -1100 : s.exponent);
  const int half = (int)(e / 2);
  return (s.fraction * qm_pow2(half)) * qm_pow2((int)e - half);
}

// R's cumprod. A fraction product of two fractions in [0.5, 1) lies in [0.25, 1) and is a
// double product with its exponent moved: it rounds exactly as the unscaled product would
// wherever that is in range.
template <class T>
struct QmCumprod;
struct QmCumprodState {
  typedef QmScaledProduct State;
  static __device__ __forceinline__ State identity() {
    State s;
    s.fraction = 1.0;
    s.exponent = 0;
    return s;
  }
  static __device__ __forceinline__ State combine(const State& a, const State& b) {
    if (qm_isnan(a.fraction)) return a;
    if (qm_isnan(b.fraction)) return b;
    State c;
    c.fraction = a.fraction * b.fraction;
    c.exponent = a.exponent + b.exponent;
    if (!qm_isfinite(c.fraction) || c.fraction == 0.0) {
      c.exponent = 0;
    } else if (c.fraction < 0.5 && c.fraction > -0.5) {
      c.fraction = c.fraction * 2.0;
      c.exponent -= 1;
    }
    return c;
  }
};
template <>
struct QmCumprod<double> : QmCumprodState {
  typedef double Staged;
  static __device__ __forceinline__ double stage(double x, int) { return x; }
  static __device__ __forceinline__ State value(double x, int) { return qm_scaled_product(x); }
  static __device__ __forceinline__ double result(const State& s, int) { return qm_scaled_value(s); }
};
template <>
struct QmCumprod<float> : QmCumprodState {
  typedef float Staged;
  static __device__ __forceinline__ float stage(float x, int) { return x; }
  static __device__ __forceinline__ State value(float x, int) { return qm_scaled_product((double)x); }
  static __device__ __forceinline__ float result(const State& s, int) { return (float)qm_scaled_value(s); }
};
// Integers give doubles, NA from the first NA on.
template <>
struct QmCumprod<int> : QmCumprodState {
  typedef double Staged;
  static __device__ __forceinline__ double stage(int x, int) { return x == QM_NA_INTEGER ? qm_na_real() : (double)x; }
  static __device__ __forceinline__ State value(double x, int) { return qm_scaled_product(x); }
  static __device__ __forceinline__ double result(const State& s, int) { return qm_scaled_value(s); }
};

// R's cummax, and cummin as the negated cummax of the negated values (negation only flips
// the sign bit, so NA's bits come back unchanged). The state is a double for every element
// type: floats and integers convert exactly, an integer NA as R's NA. Of two equal values
// the later wins, as in R's (max > x) ? max : x, which keeps the sign of zero R gives.
template <class T>
struct QmCumExtreme;
struct QmCumExtremeState {
  typedef double State;
  static __device__ __forceinline__ double identity() { return __builtin_bit_cast(double, 0xFFF0000000000000ULL); }  // -Inf
  static __device__ __forceinline__ double combine(double a, double b) {
    if (qm_isnan(a)) return a;
    if (qm_isnan(b)) return b;
    return a > b ? a : b;
  }
  static __device__ __forceinline__ double signed_value(double x, int minimum) { return minimum ? -x : x; }
};
template <>
struct QmCumExtreme<double> : QmCumExtremeState {
  typedef double Staged;
  static __device__ __forceinline__ double stage(double x, int) { return x; }
  static __device__ __forceinline__ double value(double x, int minimum) { return signed_value(x, minimum); }
  static __device__ __forceinline__ double result(double s, int minimum) { return signed_value(s, minimum); }
};
template <>
struct QmCumExtreme<float> : QmCumExtremeState {
  typedef float Staged;
  static __device__ __forceinline__ float stage(float x, int) { return x; }
  static __device__ __forceinline__ double value(float x, int minimum) { return signed_value((double)x, minimum); }
  static __device__ __forceinline__ float result(double s, int minimum) { return (float)signed_value(s, minimum); }
};
template <>
struct QmCumExtreme<int> : QmCumExtremeState {
  typedef int Staged;
  static __device__ __forceinline__ int stage(int x, int) { return x; }
  static __device__ __forceinline__ double value(int x, int minimum) {
    return signed_value(x == QM_NA_INTEGER ? qm_na_real() : (double)x, minimum);
  }
  static __device__ __forceinline__ int result(double s, int minimum) {
    return qm_isnan(s) ? QM_NA_INTEGER : (int)signed_value(s, minimum);
  }
};

// A chunk staged as Op::Staged values, neighbouring threads on neighbouring addresses.
template <class Op, class T>
__device__ __forceinline__ void qm_cumulative_stage(const T* in, qm_shared_ptr<typename Op::Staged> stage, u64 base,
                                                    u64 n, int flag) {
  for (unsigned j = threadIdx.x; j < QM_SCAN_CHUNK; j += QM_SCAN_THREADS) {
    if (base + j < n) stage[QM_SCAN_SLOT(j)] = Op::stage(in[base + j], flag);
  }
}

// What thread t's run of the chunk (values 8t .. 8t + 7) comes to.
template <class Op>
__device__ __forceinline__ typename Op::State qm_cumulative_run(qm_shared_ptr<typename Op::Staged> stage, u64 base,
                                                                u64 n, int flag) {
  typedef typename Op::Staged V;
  typename Op::State run = Op::identity();
  const unsigned first = threadIdx.x * QM_SCAN_ITEMS;
  for (unsigned j = first; j < first + QM_SCAN_ITEMS; ++j) {
    if (base + j < n) run = Op::combine(run, Op::value((V)stage[QM_SCAN_SLOT(j)], flag));
  }
  return run;
}

template <class Op, class T>
__device__ __forceinline__ void qm_cumulative_totals(const T* in, typename Op::State* totals, u64 n, int flag,
                                                     qm_shared_ptr<typename Op::Staged> stage,
                                                     qm_shared_ptr<typename Op::State> scratch) {
  const u64 base = (u64)blockIdx.x * QM_SCAN_CHUNK;
  qm_cumulative_stage<Op>(in, stage, base, n, flag);
  __syncthreads();
  const typename Op::State total = qm_block_total_with<Op>(scratch, qm_cumulative_run<Op>(stage, base, n, flag));
  if (threadIdx.x == 0) totals[blockIdx.x] = total;
}

template <class Op, class T>
__device__ __forceinline__ void qm_cumulative_apply(const T* in, const typename Op::State* offsets,
                                                    typename Op::Staged* out, u64 n, int flag,
                                                    qm_shared_ptr<typename Op::Staged> stage,
                                                    qm_shared_ptr<typename Op::State> scratch) {
  typedef typename Op::Staged V;
  const u64 base = (u64)blockIdx.x * QM_SCAN_CHUNK;
  qm_cumulative_stage<Op>(in, stage, base, n, flag);
  __syncthreads();
  const typename Op::State run = qm_cumulative_run<Op>(stage, base, n, flag);
  typename Op::State running = Op::combine(offsets[blockIdx.x], qm_block_exclusive_scan_with<Op>(scratch, run).before);
  // Each thread rewrites only its own run's slots, which no other thread reads now.
  const unsigned first = threadIdx.x * QM_SCAN_ITEMS;
  for (unsigned j = first; j < first + QM_SCAN_ITEMS; ++j) {
    if (base + j >= n) break;
    running = Op::combine(running, Op::value((V)stage[QM_SCAN_SLOT(j)], flag));
    stage[QM_SCAN_SLOT(j)] = Op::result(running, flag);
  }
  __syncthreads();
  for (unsigned j = threadIdx.x; j < QM_SCAN_CHUNK; j += QM_SCAN_THREADS) {
    if (base + j < n) out[base + j] = stage[QM_SCAN_SLOT(j)];
  }
}

// The chunk totals turned in place into each chunk's starting state; one block, thread t
// owning one contiguous run of totals, as qm_scan_totals does for sums.
#define QM_SCAN_TOTALS_ROUND 4
template <class Op>
__device__ __forceinline__ void qm_cumulative_scan_totals(typename Op::State* totals, u64 blocks,
                                                          qm_shared_ptr<typename Op::State> scratch) {
  typedef typename Op::State S;
  const u64 run = (blocks + QM_SCAN_THREADS - 1) / QM_SCAN_THREADS;  // once per thread
  const u64 t = threadIdx.x;
  const u64 begin = t * run < blocks ? t * run : blocks;
  const u64 end = begin + run < blocks ? begin + run : blocks;
  // Both walks load QM_SCAN_TOTALS_ROUND totals before using any (in the second, before
  // storing over them), combining them in order.
  S sum = Op::identity();
  for (u64 c = begin; c < end; c += QM_SCAN_TOTALS_ROUND) {
    S value[QM_SCAN_TOTALS_ROUND];
#pragma unroll
    for (int m = 0; m < QM_SCAN_TOTALS_ROUND; ++m) {
      if (c + (u64)m < end) value[m] = totals[c + (u64)m];
    }
#pragma unroll
    for (int m = 0; m < QM_SCAN_TOTALS_ROUND; ++m) {
      if (c + (u64)m < end) sum = Op::combine(sum, value[m]);
    }
  }
  S running = qm_block_exclusive_scan_with<Op>(scratch, sum).before;
  for (u64 c = begin; c < end; c += QM_SCAN_TOTALS_ROUND) {
    S value[QM_SCAN_TOTALS_ROUND];
#pragma unroll
    for (int m = 0; m < QM_SCAN_TOTALS_ROUND; ++m) {
      if (c + (u64)m < end) value[m] = totals[c + (u64)m];
    }
#pragma unroll
    for (int m = 0; m < QM_SCAN_TOTALS_ROUND; ++m) {
      if (c + (u64)m < end) {
        totals[c + (u64)m] = running;
        running = Op::combine(running, value[m]);
      }
    }
  }
}

#define QM_CUMULATIVE_KERNELS(family, Op, suffix, T, Out, S)                                                   \
  extern "C" __global__ void quillmere_##family##_totals_##suffix(const T* in, S* totals, int flag, u64 n) {    \
    if (blockDim.x != QM_SCAN_THREADS) return;                                                                 \
    QM_SHARED(Out, family##_stage_##suffix, QM_SCAN_SLOTS);                                                    \
    QM_SHARED(S, family##_scratch_##suffix, QM_SCAN_WARPS);                                                    \
    qm_cumulative_totals<Op<T>, T>(in, totals, n, flag, family##_stage_##suffix, family##_scratch_##suffix);   \
  }                                                                                                            \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_##family##_totals_##suffix)                                         \
  extern "C" __global__ void quillmere_##family##_apply_##suffix(const T* in, const S* offsets, Out* out,       \
                                                                 int flag, u64 n) {                            \
    if (blockDim.x != QM_SCAN_THREADS) return;                                                                 \
    QM_SHARED(Out, family##_stage_##suffix, QM_SCAN_SLOTS);                                                    \
    QM_SHARED(S, family##_scratch_##suffix, QM_SCAN_WARPS);                                                    \
    qm_cumulative_apply<Op<T>, T>(in, offsets, out, n, flag, family##_stage_##suffix,                          \
                                  family##_scratch_##suffix);                                                  \
  }                                                                                                            \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_##family##_apply_##suffix)

QM_CUMULATIVE_KERNELS(cumprod, QmCumprod, f64, double, double, QmScaledProduct)
QM_CUMULATIVE_KERNELS(cumprod, QmCumprod, f32, float, float, QmScaledProduct)
QM_CUMULATIVE_KERNELS(cumprod, QmCumprod, i32, int, double, QmScaledProduct)
QM_CUMULATIVE_KERNELS(cumextreme, QmCumExtreme, f64, double, double, double)
QM_CUMULATIVE_KERNELS(cumextreme, QmCumExtreme, f32, float, float, double)
QM_CUMULATIVE_KERNELS(cumextreme, QmCumExtreme, i32, int, int, double)

#undef QM_CUMULATIVE_KERNELS

#define QM_CUMULATIVE_TOTALS_KERNEL(name, Op, S)                                     \
  extern "C" __global__ void quillmere_##name(S* totals, u64 blocks) {                \
    if (blockDim.x != QM_SCAN_THREADS || gridDim.x != 1) return;                      \
    QM_SHARED(S, name##_scratch, QM_SCAN_WARPS);                                      \
    qm_cumulative_scan_totals<Op>(totals, blocks, name##_scratch);                    \
  }                                                                                   \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_##name)

QM_CUMULATIVE_TOTALS_KERNEL(scan_totals_product, QmCumprodState, QmScaledProduct)
QM_CUMULATIVE_TOTALS_KERNEL(scan_totals_extreme, QmCumExtremeState, double)

#undef QM_CUMULATIVE_TOTALS_KERNEL
