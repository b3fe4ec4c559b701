// Sorting a tensor's values on the device, and what is built on it: order, taking values
// at positions (a sort is x at its order), duplicated, %in% and tabulate.
//
// The sort is a least-significant-digit radix sort of order-preserving keys:
// - order_keys_* turns every value into an unsigned key whose order is the wanted order of
//   the values (R's, with its missing values last), and ORs together the keys and their
//   complements, so the host learns which bits vary at all: an 8-bit pass over bits that
//   are the same in every key would leave the order as it is, and is skipped.
// - A pass counts the digits of every tile (order_histogram_*), scans the digit-by-tile
//   table (the sparse transpose's multi-block scan) so that every (digit, tile) cell knows
//   where its keys go, then sorts each tile by digit in shared memory and writes it out
//   (order_rank_*). Every pass is stable, so equal keys keep their input order, as R's
//   radix order does, decreasing included. No place is handed out by an atomic: the result
//   is the same on every run.
// - The 1-based input positions travel with the keys; duplicated compares each sorted key
//   with its neighbour and %in% searches a sorted table.
//
// Keys are 32 bits for float32 and int32 tensors and 64 bits for float64 ones. A tile is
// QM_ORDER_TILE values, QM_ORDER_ITEMS per thread; every sort kernel expects blocks of
// QM_ORDER_THREADS threads and does nothing otherwise.
#include "kernel_support.h"
#include "kernel_params.h"
#include "launch_layout.h"
#include "r_values.h"
#include "block_int_scan.h"

// A tile's key (or position) j in shared memory: one spare word every 32 values, so that
// the threads of a warp, reading their runs of QM_ORDER_ITEMS side by side, fall on
// different banks.
#define QM_ORDER_SLOT(j) ((j) + ((j) >> 5))
#define QM_ORDER_TILE_SLOTS QM_ORDER_SLOT(QM_ORDER_TILE)
// The per-thread digit counters, [digit][thread] in digit-major order, so that scanning them
// in index order ranks every value by digit first and by input order second. Counter i sits
// at i + i / 16: a thread scanning its 16 neighbouring counters then falls on a different
// bank from the threads beside it.
#define QM_ORDER_COUNTERS (QM_ORDER_LOCAL_DIGITS * QM_ORDER_THREADS)
#define QM_ORDER_COUNTER_SLOT(i) ((i) + ((i) >> 4))
#define QM_ORDER_COUNTER_SLOTS QM_ORDER_COUNTER_SLOT(QM_ORDER_COUNTERS)
#define QM_ORDER_RUN (QM_ORDER_COUNTERS / QM_ORDER_THREADS)
#define QM_ORDER_COUNTER_ROW QM_ORDER_COUNTER_SLOT(QM_ORDER_THREADS)
static_assert(QM_ORDER_RUN == 16 && QM_ORDER_THREADS % 16 == 0, "a thread's run of counters is one padded group");
// The block scan's scratch: 16 groups of 16 values (value t at t + t / 16), then the 16
// group totals and the grand total.
#define QM_ORDER_SCAN_GROUP 16
#define QM_ORDER_SCAN_INTS QM_BLOCK_SCAN_INTS_OF(QM_ORDER_THREADS, QM_ORDER_SCAN_GROUP)

// ---------------------------------------------------------------------------------------
// Keys.
//
// A double's key: its bits with the sign bit set for positive values and all bits flipped
// for negative ones, which orders them as numbers; -0 is read as 0 first, as R compares
// them equal. Every NaN gets the largest key, or, apart from R's NA, the one below it, so
// missing values come last. Decreasing order flips the keys of the numbers: their keys
// lie between those of -Inf and Inf, which the flip maps onto each other, so the numbers
// still stay below the missing values.
__device__ __forceinline__ u64 qm_order_key(double x, int mode) {
  u64 bits = __builtin_bit_cast(u64, x);
  if ((bits & 0x7FFFFFFFFFFFFFFFULL) > 0x7FF0000000000000ULL) {
    const bool na = (unsigned)bits == 1954u;
    return (mode & QM_ORDER_SPLIT_NA) && !na ? ~1ULL : ~0ULL;
  }
  if ((bits << 1) == 0) bits = 0;
  const u64 key = (bits >> 63) ? ~bits : bits | 0x8000000000000000ULL;
  return (mode & QM_ORDER_DECREASING) ? ~key : key;
}

// float32 keys work as the double ones; float32 has no NA of its own, only NaN.
__device__ __forceinline__ unsigned qm_order_key(float x, int mode) {
  unsigned bits = __builtin_bit_cast(unsigned, x);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return ~0u;
  if ((bits << 1) == 0) bits = 0;
  const unsigned key = (bits >> 31) ? ~bits : bits | 0x80000000u;
  return (mode & QM_ORDER_DECREASING) ? ~key : key;
}

// An integer's key: its offset from the smallest int, less one, since the smallest int is
// R's NA and takes the largest key. The keys of the numbers fill 0 .. 2^32 - 2, and
// decreasing order mirrors them inside that range.
__device__ __forceinline__ unsigned qm_order_key(int x, int mode) {
  if (x == QM_NA_INTEGER) return ~0u;
  const unsigned key = ((unsigned)x ^ 0x80000000u) - 1u;
  return (mode & QM_ORDER_DECREASING) ? 0xFFFFFFFEu - key : key;
}

// The keys of a tile of values, and the OR of the keys and of their complements over the
// whole tensor, in spread[0] and spread[1] (zeroed by the host): a bit set in both varies.
template <class T, class K>
__device__ __forceinline__ void qm_order_make_keys(const T* x, K* keys, u64* spread, int mode, int n,
                                                   qm_shared_ptr<u64> ones, qm_shared_ptr<u64> zeros) {
  const unsigned t = threadIdx.x;
  const i64 begin = (i64)blockIdx.x * QM_ORDER_TILE;
  u64 any_one = 0;
  u64 any_zero = 0;
#pragma unroll
  for (int r = 0; r < QM_ORDER_ITEMS; ++r) {
    const i64 i = begin + t + (i64)r * QM_ORDER_THREADS;
    if (i < n) {
      const K key = qm_order_key(x[i], mode);
      keys[i] = key;
      any_one |= key;
      any_zero |= (K)~key;
    }
  }
  ones[t] = any_one;
  zeros[t] = any_zero;
  __syncthreads();
  // One warp folds the block's 256 pairs into 32, one thread those into one.
  if (t < 32) {
    for (unsigned s = t + 32; s < QM_ORDER_THREADS; s += 32) {
      any_one |= (u64)ones[s];
      any_zero |= (u64)zeros[s];
    }
    ones[t] = any_one;
    zeros[t] = any_zero;
  }
  __syncthreads();
  if (t == 0) {
    for (unsigned s = 1; s < 32; ++s) {
      any_one |= (u64)ones[s];
      any_zero |= (u64)zeros[s];
    }
    if (any_one != 0) atomicOr(&spread[0], any_one);
    if (any_zero != 0) atomicOr(&spread[1], any_zero);
  }
}

#define QM_ORDER_KEYS_KERNEL(suffix, T, K)                                                                 \
  extern "C" __global__ void quillmere_order_keys_##suffix(const T* x, K* keys, u64* spread, int mode,     \
                                                           int n) {                                        \
    if (blockDim.x != QM_ORDER_THREADS) return;                                                            \
    QM_SHARED(u64, ones, QM_ORDER_THREADS);                                                                \
    QM_SHARED(u64, zeros, QM_ORDER_THREADS);                                                               \
    qm_order_make_keys<T, K>(x, keys, spread, mode, n, ones, zeros);                                       \
  }                                                                                                        \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_order_keys_##suffix)

QM_ORDER_KEYS_KERNEL(f64, double, u64)
QM_ORDER_KEYS_KERNEL(f32, float, unsigned)
QM_ORDER_KEYS_KERNEL(i32, int, unsigned)

#undef QM_ORDER_KEYS_KERNEL

// ---------------------------------------------------------------------------------------
// One radix pass.

// The tile's block scan (block_int_scan.h), over the padded groups laid out above.
__device__ __forceinline__ int qm_order_block_scan(qm_shared_ptr<int> sums, int value, int& total) {
  return qm_block_exclusive_scan_ints<QM_ORDER_THREADS, QM_ORDER_SCAN_GROUP>(sums, value, total);
}

// table[d * tiles + tile] = how many keys of the tile have digit d at `shift`: digit-major,
// so that one scan of the table gives every (digit, tile) cell its first place in the pass's
// output. Reads are coalesced; the counting is in shared memory.
template <class K>
__device__ __forceinline__ void qm_order_histogram(const K* keys, int* table, int n, int tiles, int shift,
                                                   qm_shared_ptr<int> histogram) {
  const unsigned t = threadIdx.x;
  const i64 begin = (i64)blockIdx.x * QM_ORDER_TILE;
  histogram[t] = 0;  // one digit a thread
  __syncthreads();
#pragma unroll
  for (int r = 0; r < QM_ORDER_ITEMS; ++r) {
    const i64 i = begin + t + (i64)r * QM_ORDER_THREADS;
    if (i < n) atomicAdd(&histogram[(unsigned)(keys[i] >> shift) & (QM_ORDER_DIGITS - 1)], 1);
  }
  __syncthreads();
  table[(i64)t * tiles + blockIdx.x] = histogram[t];
}

#define QM_ORDER_HISTOGRAM_KERNEL(suffix, K)                                                                  \
  extern "C" __global__ void quillmere_order_histogram_##suffix(const K* keys, int* table, int n, int tiles,  \
                                                                int shift) {                                  \
    if (blockDim.x != QM_ORDER_THREADS) return;                                                               \
    QM_SHARED(int, histogram, QM_ORDER_DIGITS);                                                               \
    qm_order_histogram<K>(keys, table, n, tiles, shift, histogram);                                           \
  }                                                                                                           \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_order_histogram_##suffix)

QM_ORDER_HISTOGRAM_KERNEL(k32, unsigned)
QM_ORDER_HISTOGRAM_KERNEL(k64, u64)

#undef QM_ORDER_HISTOGRAM_KERNEL

// One stable step of the tile sort by the 4-bit digit at `shift`: every thread holds the
// keys (and positions) of its run of QM_ORDER_ITEMS neighbouring tile values, counts their
// digits in its own column of counters, the block scans all counters digit-major, and each
// value lands at its digit's start plus the values before it with that digit (earlier
// threads, then earlier values of its own run). Values past the tile's end carry the
// largest key, so they rank after every real value and are not stored.
template <class K>
__device__ __forceinline__ void qm_order_local_step(const K (&key)[QM_ORDER_ITEMS], const int (&position)[QM_ORDER_ITEMS],
                                                    int valid, int shift, bool with_positions, qm_shared_ptr<K> keys_s,
                                                    qm_shared_ptr<int> positions_s, qm_shared_ptr<int> counters,
                                                    qm_shared_ptr<int> sums) {
  const int t = (int)threadIdx.x;
  // Counter (d, t) is at d * QM_ORDER_COUNTER_ROW + column: QM_ORDER_COUNTER_SLOT of
  // d * QM_ORDER_THREADS + t, with the division done once.
  const int column = t + (t >> 4);
  // Each thread clears and counts only its own column; the scan below is the first to read
  // other columns, after a barrier.
#pragma unroll
  for (int d = 0; d < QM_ORDER_LOCAL_DIGITS; ++d) counters[d * QM_ORDER_COUNTER_ROW + column] = 0;
  int rank[QM_ORDER_ITEMS];
#pragma unroll
  for (int r = 0; r < QM_ORDER_ITEMS; ++r) {
    const int slot = ((int)(key[r] >> shift) & (QM_ORDER_LOCAL_DIGITS - 1)) * QM_ORDER_COUNTER_ROW + column;
    rank[r] = counters[slot];
    counters[slot] = rank[r] + 1;
  }
  __syncthreads();
  // Thread t scans counters 16t .. 16t + 15 of the digit-major order, which sit side by
  // side from 17t.
  const int first = t * (QM_ORDER_RUN + 1);
  int run_total = 0;
#pragma unroll
  for (int j = 0; j < QM_ORDER_RUN; ++j) run_total += counters[first + j];
  int tile_total = 0;
  int running = qm_order_block_scan(sums, run_total, tile_total);
#pragma unroll
  for (int j = 0; j < QM_ORDER_RUN; ++j) {
    const int c = counters[first + j];
    counters[first + j] = running;
    running += c;
  }
  __syncthreads();
  // Every thread read its keys before the first barrier of this step, so the tile's slots
  // are free to be overwritten.
#pragma unroll
  for (int r = 0; r < QM_ORDER_ITEMS; ++r) {
    if (r < valid) {
      const int slot = ((int)(key[r] >> shift) & (QM_ORDER_LOCAL_DIGITS - 1)) * QM_ORDER_COUNTER_ROW + column;
      const int place = counters[slot] + rank[r];
      keys_s[QM_ORDER_SLOT(place)] = key[r];
      if (with_positions) positions_s[QM_ORDER_SLOT(place)] = position[r];
    }
  }
  __syncthreads();
}

// One pass: the tile's keys, and their 1-based input positions when out_positions is set,
// go to out_keys / out_positions ordered by the 8-bit digit at `shift`, ties in input
// order. `offsets` is the exclusive scan of the pass's histogram table. Without
// in_positions the positions are the values' own (the first pass); without out_keys the
// keys are not stored (the last pass of a sort that needs only the positions).
//
// The tile is read coalesced into shared memory, sorted there by the digit's low and then
// its high half, and written out coalesced: neighbouring threads store neighbouring places
// of one digit's range.
template <class K>
__device__ __forceinline__ void qm_order_rank(const K* in_keys, const int* in_positions, K* out_keys,
                                              int* out_positions, const int* offsets, int n, int tiles, int shift,
                                              qm_shared_ptr<K> keys_s, qm_shared_ptr<int> positions_s,
                                              qm_shared_ptr<int> counters, qm_shared_ptr<int> sums,
                                              qm_shared_ptr<int> to_global) {
  const int t = (int)threadIdx.x;
  const i64 begin = (i64)blockIdx.x * QM_ORDER_TILE;
  const i64 left = (i64)n - begin;
  const int count = left < QM_ORDER_TILE ? (int)left : QM_ORDER_TILE;
  const bool with_positions = out_positions != nullptr;
  const K* tile_keys = in_keys + begin;
#pragma unroll
  for (int r = 0; r < QM_ORDER_ITEMS; ++r) {
    const int j = t + r * QM_ORDER_THREADS;
    if (j < count) keys_s[QM_ORDER_SLOT(j)] = tile_keys[j];
  }
  if (with_positions) {
    const int* tile_positions = in_positions != nullptr ? in_positions + begin : nullptr;
#pragma unroll
    for (int r = 0; r < QM_ORDER_ITEMS; ++r) {
      const int j = t + r * QM_ORDER_THREADS;
      if (j < count) positions_s[QM_ORDER_SLOT(j)] = tile_positions != nullptr ? tile_positions[j] : (int)begin + j + 1;
    }
  }
  __syncthreads();

  const int run = t * QM_ORDER_ITEMS;
  const int valid = count - run;  // of this thread's run; may be <= 0
#pragma unroll 1
  for (int half = 0; half < QM_ORDER_BITS / QM_ORDER_LOCAL_BITS; ++half) {
    K key[QM_ORDER_ITEMS];
    int position[QM_ORDER_ITEMS];
#pragma unroll
    for (int r = 0; r < QM_ORDER_ITEMS; ++r) {
      key[r] = r < valid ? (K)keys_s[QM_ORDER_SLOT(run + r)] : (K)~(K)0;
      position[r] = (r < valid && with_positions) ? (int)positions_s[QM_ORDER_SLOT(run + r)] : 0;
    }
    qm_order_local_step<K>(key, position, valid, shift + half * QM_ORDER_LOCAL_BITS, with_positions, keys_s,
                           positions_s, counters, sums);
  }

  // Where each digit's run starts in the sorted tile, found by the thread at its first
  // value, becomes the distance from tile place to output place.
#pragma unroll
  for (int r = 0; r < QM_ORDER_ITEMS; ++r) {
    const int j = t + r * QM_ORDER_THREADS;
    if (j < count) {
      const int d = (int)((K)keys_s[QM_ORDER_SLOT(j)] >> shift) & (QM_ORDER_DIGITS - 1);
      const bool starts = j == 0 || ((int)((K)keys_s[QM_ORDER_SLOT(j - 1)] >> shift) & (QM_ORDER_DIGITS - 1)) != d;
      if (starts) to_global[d] = offsets[(i64)d * tiles + blockIdx.x] - j;
    }
  }
  __syncthreads();
#pragma unroll
  for (int r = 0; r < QM_ORDER_ITEMS; ++r) {
    const int j = t + r * QM_ORDER_THREADS;
    if (j < count) {
      const K key = keys_s[QM_ORDER_SLOT(j)];
      const i64 place = (i64)j + to_global[(int)(key >> shift) & (QM_ORDER_DIGITS - 1)];
      if (out_keys != nullptr) out_keys[place] = key;
      if (with_positions) out_positions[place] = positions_s[QM_ORDER_SLOT(j)];
    }
  }
}

// Four resident blocks of 256 threads hold the kernel to 64 registers; left to itself, ptxas
// spends more on sm_75 to keep the tile's loads in flight.
#define QM_ORDER_RANK_KERNEL(suffix, K)                                                                        \
  extern "C" __global__ void __launch_bounds__(QM_ORDER_THREADS, 4)                                          \
      quillmere_order_rank_##suffix(const K* in_keys, const int* in_positions, K* out_keys,                   \
                                    int* out_positions, const int* offsets, int n, int tiles, int shift) {     \
    if (blockDim.x != QM_ORDER_THREADS) return;                                                                \
    QM_SHARED(K, keys_s, QM_ORDER_TILE_SLOTS);                                                                 \
    QM_SHARED(int, positions_s, QM_ORDER_TILE_SLOTS);                                                          \
    QM_SHARED(int, counters, QM_ORDER_COUNTER_SLOTS);                                                          \
    QM_SHARED(int, sums, QM_ORDER_SCAN_INTS);                                                                  \
    QM_SHARED(int, to_global, QM_ORDER_DIGITS);                                                                \
    qm_order_rank<K>(in_keys, in_positions, out_keys, out_positions, offsets, n, tiles, shift, keys_s,         \
                     positions_s, counters, sums, to_global);                                                  \
  }                                                                                                            \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_order_rank_##suffix)

QM_ORDER_RANK_KERNEL(k32, unsigned)
QM_ORDER_RANK_KERNEL(k64, u64)

#undef QM_ORDER_RANK_KERNEL

// The order of a tensor whose keys are all equal: 1, 2, ..., n.
extern "C" __global__ void quillmere_order_iota_i32(int* out, int n) {
  const i64 i = (i64)blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = (int)(i + 1);
}
QM_REGISTER_KERNEL(quillmere_order_iota_i32)

// ---------------------------------------------------------------------------------------
// Built on the sort.

// duplicated: the sorted keys (stable, NA apart from NaN) in runs of equal values, each
// run in input order. A value repeats an earlier one unless it starts its run; with
// from_last, a later one unless it ends it. Reads are coalesced; the 0/1 goes back to the
// value's input place.
template <class K>
__device__ __forceinline__ void qm_order_duplicated(const K* keys, const int* positions, int* out, int from_last,
                                                    int n) {
  const i64 p = (i64)blockIdx.x * blockDim.x + threadIdx.x;
  if (p >= n) return;
  const i64 neighbour = from_last ? p + 1 : p - 1;
  const bool repeated = neighbour >= 0 && neighbour < n && keys[neighbour] == keys[p];
  out[positions[p] - 1] = repeated ? 1 : 0;
}

#define QM_ORDER_DUPLICATED_KERNEL(suffix, K)                                                                \
  extern "C" __global__ void quillmere_order_duplicated_##suffix(const K* keys, const int* positions,       \
                                                                 int* out, int from_last, int n) {           \
    qm_order_duplicated<K>(keys, positions, out, from_last, n);                                              \
  }                                                                                                          \
  QM_REGISTER_KERNEL(quillmere_order_duplicated_##suffix)

QM_ORDER_DUPLICATED_KERNEL(k32, unsigned)
QM_ORDER_DUPLICATED_KERNEL(k64, u64)

#undef QM_ORDER_DUPLICATED_KERNEL

// x[positions] for an integer tensor of 1-based positions, as R indexes: a position that is
// NA or outside 1 .. n gives the missing value (NaN for float32). A sort is x taken at its
// order. Neighbouring threads read neighbouring positions and write neighbouring values;
// the values they fetch lie wherever the positions point.
__device__ __forceinline__ double qm_take_missing(double) { return qm_na_real(); }
__device__ __forceinline__ float qm_take_missing(float) { return (float)qm_nan(); }
__device__ __forceinline__ int qm_take_missing(int) { return QM_NA_INTEGER; }

template <class T>
__device__ __forceinline__ void qm_take(const T* x, const int* positions, T* out, u64 n, u64 m) {
  const u64 i = (u64)blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= m) return;
  const int p = positions[i];
  out[i] = (p >= 1 && (u64)p <= n) ? x[p - 1] : qm_take_missing((T)0);
}

#define QM_TAKE_KERNEL(suffix, T)                                                                             \
  extern "C" __global__ void quillmere_take_##suffix(const T* x, const int* positions, T* out, u64 n, u64 m) { \
    qm_take<T>(x, positions, out, n, m);                                                                      \
  }                                                                                                           \
  QM_REGISTER_KERNEL(quillmere_take_##suffix)

QM_TAKE_KERNEL(f64, double)
QM_TAKE_KERNEL(f32, float)
QM_TAKE_KERNEL(i32, int)

#undef QM_TAKE_KERNEL

// x %in% table: each value's key (NA apart from NaN) looked up by binary search in the m
// sorted keys of the table. The first steps of every search read the same few keys, which
// stay in cache.
template <class T, class K>
__device__ __forceinline__ void qm_order_match(const T* x, const K* table, int* out, int m, u64 n) {
  const u64 i = (u64)blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const K key = qm_order_key(x[i], QM_ORDER_SPLIT_NA);
  unsigned low = 0;
  unsigned high = (unsigned)m;
  while (low < high) {
    const unsigned middle = low + (high - low) / 2;
    if (table[middle] < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  out[i] = (low < (unsigned)m && table[low] == key) ? 1 : 0;
}

#define QM_ORDER_MATCH_KERNEL(suffix, T, K)                                                                   \
  extern "C" __global__ void quillmere_order_match_##suffix(const T* x, const K* table, int* out, int m,      \
                                                            u64 n) {                                          \
    qm_order_match<T, K>(x, table, out, m, n);                                                                \
  }                                                                                                           \
  QM_REGISTER_KERNEL(quillmere_order_match_##suffix)

QM_ORDER_MATCH_KERNEL(f64, double, u64)
QM_ORDER_MATCH_KERNEL(f32, float, unsigned)
QM_ORDER_MATCH_KERNEL(i32, int, unsigned)

#undef QM_ORDER_MATCH_KERNEL

// tabulate: counts[b - 1] += the values equal to b, for b in 1 .. nbins (the host zeroes
// counts). The grid strides over the values, neighbouring threads on neighbouring values,
// and the host caps it (launch_layout.h), so that device memory sees at most nbins atomics a
// block however long the tensor: with few bins a block counts in shared memory and adds
// each non-zero count once; with many, the values spread over so many counters that atomics
// straight to device memory rarely meet. NA and values outside 1 .. nbins count nowhere.
extern "C" __global__ void quillmere_tabulate_i32(const int* bin, int* counts, int nbins, u64 n) {
  QM_SHARED(int, local, QM_TABULATE_SHARED_BINS);
  const unsigned t = threadIdx.x;
  const unsigned threads = blockDim.x;
  const u64 stride = (u64)gridDim.x * threads;
  if (nbins > QM_TABULATE_SHARED_BINS) {  // the same branch for the whole launch
    for (u64 i = (u64)blockIdx.x * threads + t; i < n; i += stride) {
      const int b = bin[i];
      if (b >= 1 && b <= nbins) atomicAdd(&counts[b - 1], 1);
    }
    return;
  }
  for (int b = (int)t; b < nbins; b += (int)threads) local[b] = 0;
  __syncthreads();
  for (u64 i = (u64)blockIdx.x * threads + t; i < n; i += stride) {
    const int b = bin[i];
    if (b >= 1 && b <= nbins) atomicAdd(&local[b - 1], 1);
  }
  __syncthreads();
  for (int b = (int)t; b < nbins; b += (int)threads) {
    const int c = local[b];
    if (c != 0) atomicAdd(&counts[b], c);
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_tabulate_i32)

#undef QM_ORDER_SLOT
#undef QM_ORDER_TILE_SLOTS
#undef QM_ORDER_COUNTERS
#undef QM_ORDER_COUNTER_SLOT
#undef QM_ORDER_COUNTER_SLOTS
#undef QM_ORDER_RUN
#undef QM_ORDER_COUNTER_ROW
#undef QM_ORDER_SCAN_GROUP
#undef QM_ORDER_SCAN_INTS
