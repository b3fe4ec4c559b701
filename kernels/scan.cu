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
#define QM_SCAN_CHUNK (QM_SCAN_THREADS * QM_SCAN_ITEMS)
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

template <class Op>
__device__ __forceinline__ QmBlockScan<typename Op::State> qm_block_exclusive_scan_with(
    qm_shared_ptr<typename Op::State> scratch, typename Op::State mine) {
  typedef typename Op::State S;
  const unsigned t = threadIdx.x;
  scratch[t] = mine;
  __syncthreads();
  // Hillis-Steele: each step reads before any thread writes, hence the two barriers.
  for (unsigned width = 1; width < QM_SCAN_THREADS; width <<= 1) {
    const S earlier = t >= width ? (S)scratch[t - width] : Op::identity();
    __syncthreads();
    if (t >= width) scratch[t] = Op::combine(earlier, (S)scratch[t]);
    __syncthreads();
  }
  QmBlockScan<S> result;
  result.before = t == 0 ? Op::identity() : (S)scratch[t - 1];
  result.total = scratch[QM_SCAN_THREADS - 1];
  __syncthreads();  // the scratch may be written again after this
  return result;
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
  const S total = qm_block_exclusive_scan(scratch, run).total;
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
    QM_SHARED(S, scratch, QM_SCAN_THREADS);                                                           \
    qm_cumsum_totals<T>(in, totals, n, stage, scratch);                                               \
  }                                                                                                   \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_cumsum_totals_##suffix)                                    \
  extern "C" __global__ void quillmere_cumsum_apply_##suffix(const T* in, const S* offsets, T* out,   \
                                                             int* overflow, u64 n) {                  \
    if (blockDim.x != QM_SCAN_THREADS) return;                                                        \
    QM_SHARED(T, stage, QM_SCAN_SLOTS);                                                               \
    QM_SHARED(S, scratch, QM_SCAN_THREADS);                                                           \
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
    QM_SHARED(S, scratch, QM_SCAN_THREADS);                                              \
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
  QM_SHARED(i64, scratch, QM_SCAN_THREADS);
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
  const i64 total = qm_block_exclusive_scan<i64>(scratch, count).total;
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
    QM_SHARED(i64, scratch, QM_SCAN_THREADS);                                                            \
    qm_masked_select<T>(x, mask, offsets, out, n, ranks, scratch);                                       \
  }                                                                                                      \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_masked_select_##suffix)                                       \
  extern "C" __global__ void quillmere_masked_assign_##suffix(const T* x, const int* mask, const T* value, \
                                                              const i64* offsets, T* out,                 \
                                                              int value_length, u64 n) {                  \
    if (blockDim.x != QM_SCAN_THREADS || value_length < 1) return;                                       \
    QM_SHARED(int, ranks, QM_SCAN_SLOTS);                                                                \
    QM_SHARED(i64, scratch, QM_SCAN_THREADS);                                                            \
    qm_masked_assign<T>(x, mask, value, offsets, out, value_length, n, ranks, scratch);                  \
  }                                                                                                      \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_masked_assign_##suffix)

QM_MASK_KERNELS(f64, double)
QM_MASK_KERNELS(f32, float)
QM_MASK_KERNELS(i32, int)

#undef QM_MASK_KERNELS
