// Whole-tensor summaries with an operation code, shared out as the sums of reduce.cu are:
// a warp per contiguous chunk, its lanes taking every 32nd value (coalesced loads), the
// lanes merging their records with shuffles; with several chunks, each leaves a record and
// the last block of the launch merges the records in a fixed order (a tree over its threads).
// Missing values only set flags; what they mean (NA, NaN, or nothing with na.rm) is
// decided from the flags afterwards.
//
// A lane reads in rounds of 32 bytes (load_round.h), 4 doubles or 8 floats or integers 32
// values apart, all loaded before the first is taken, then taken in index order as before.
// On an A100 (~900 KB must be in flight: 1.5 TB/s x ~600 ns) a summary of 4,000 x 4,000
// doubles runs 1,023 warps, 32,736 threads x 32 B = 1 MB in flight; 4-byte values run
// 2,041 warps, 2 MB. One load a lane kept about a quarter of what the memory needs.
#include "kernel_support.h"
#include "kernel_params.h"
#include "r_values.h"
#include "load_round.h"

__device__ __forceinline__ bool qm_summary_missing(double x) { return qm_isnan(x); }
__device__ __forceinline__ bool qm_summary_missing(float x) { return qm_isnan(x); }
__device__ __forceinline__ bool qm_summary_missing(int x) { return x == QM_NA_INTEGER; }

// R's NA among the NaNs; float32 cannot carry it.
__device__ __forceinline__ long long qm_summary_missing_flag(double x) {
  return (__builtin_bit_cast(unsigned long long, x) & 0xFFFFFFFFULL) == 1954ULL ? QM_SUMMARY_HAS_NA
                                                                                : QM_SUMMARY_HAS_NAN;
}
__device__ __forceinline__ long long qm_summary_missing_flag(float) { return QM_SUMMARY_HAS_NAN; }
__device__ __forceinline__ long long qm_summary_missing_flag(int) { return QM_SUMMARY_HAS_NA; }

// Integer sums are kept exactly (at most 2^32 values below 2^31 in magnitude).
__device__ __forceinline__ i64 qm_summary_integer(int x) { return x; }
__device__ __forceinline__ i64 qm_summary_integer(double) { return 0; }
__device__ __forceinline__ i64 qm_summary_integer(float) { return 0; }

__device__ __forceinline__ SummaryRecord qm_summary_empty(int op) {
  SummaryRecord r;
  r.first = op == QM_SUMMARY_PROD ? 1.0 : 0.0;
  r.second = 0.0;
  r.isum = 0;
  r.count = 0;
  r.index = -1;
  r.flags = 0;
  return r;
}

template <class T>
__device__ __forceinline__ void qm_summary_add(SummaryRecord& r, T value, i64 j, int op) {
  if (qm_summary_missing(value)) {
    r.flags |= qm_summary_missing_flag(value);
    return;
  }
  const double x = (double)value;
  switch (op) {
    case QM_SUMMARY_SUM:
      r.first += x;
      r.isum += qm_summary_integer(value);
      break;
    case QM_SUMMARY_PROD:
      r.first *= x;
      break;
    case QM_SUMMARY_MAX:  // a lane's values come in index order: the first maximum stays
      if (r.count == 0 || x > r.first) { r.first = x; r.index = j; }
      break;
    case QM_SUMMARY_MIN:
      if (r.count == 0 || x < r.first) { r.first = x; r.index = j; }
      break;
    case QM_SUMMARY_RANGE:
      if (r.count == 0 || x < r.first) r.first = x;
      if (r.count == 0 || x > r.second) r.second = x;
      break;
    default:
      r.flags |= x != 0.0 ? QM_SUMMARY_HAS_TRUE : QM_SUMMARY_HAS_FALSE;
      break;
  }
  r.count += 1;
}

// Adds b to a. Sums and products depend on the order the caller keeps; extremes tie on the
// smaller index, so they do not depend on it.
__device__ __forceinline__ void qm_summary_merge(SummaryRecord& a, const SummaryRecord& b, int op) {
  if (op == QM_SUMMARY_SUM) {
    a.first += b.first;
    a.isum += b.isum;
  } else if (op == QM_SUMMARY_PROD) {
    a.first *= b.first;
  } else if (b.count > 0) {
    if (op == QM_SUMMARY_MAX || op == QM_SUMMARY_MIN) {
      const bool better = op == QM_SUMMARY_MAX ? b.first > a.first : b.first < a.first;
      if (a.count == 0 || better || (b.first == a.first && b.index < a.index)) {
        a.first = b.first;
        a.index = b.index;
      }
    } else if (op == QM_SUMMARY_RANGE) {
      if (a.count == 0 || b.first < a.first) a.first = b.first;
      if (a.count == 0 || b.second > a.second) a.second = b.second;
    }
  }
  a.count += b.count;
  a.flags |= b.flags;
}

// Lane l's record merged with lane l + half's; every lane of the warp must call it.
__device__ __forceinline__ void qm_summary_merge_down(SummaryRecord& r, unsigned half, int op) {
  const SummaryRecord other = qm_shfl_down_record(QM_FULL_WARP, r, half);
  qm_summary_merge(r, other, op);
}

template <class T>
__device__ __forceinline__ void qm_summary(const T* input, qm_cross_block_ptr<SummaryRecord> partials,
                                           SummaryRecord* result,
                                           int* blocks_done, const SummaryParams& p,
                                           qm_shared_ptr<SummaryRecord> lanes, qm_shared_ptr<int> last_block) {
  const unsigned t = threadIdx.x;
  const unsigned lane = t % QM_REDUCE_WARP_LANES;
  const u64 warps = blockDim.x / QM_REDUCE_WARP_LANES;
  const int op = p.op;
  // A warp's lanes merge in a fixed tree, lane l taking lane l + half's (half = 16, ..., 1),
  // so that lane 0 ends with the chunk's record. The loop is the same for every thread.
  for (u64 first_unit = blockIdx.x * warps; first_unit < (u64)p.units; first_unit += gridDim.x * warps) {
    const u64 u = first_unit + t / QM_REDUCE_WARP_LANES;
    SummaryRecord r = qm_summary_empty(op);
    if (u < (u64)p.units) {
      const i64 start = (i64)u * p.chunk;
      const i64 end = start + p.chunk < p.n ? start + p.chunk : p.n;
      // Whole rounds (load_round.h): the lane's next values, 32 apart, all loaded before the
      // first is taken, then taken in index order; then the few left.
      constexpr int round = qm_round_values<T>();
      const i64 step = QM_REDUCE_WARP_LANES;
      i64 j = start + lane;
      for (; j + (round - 1) * step < end; j += round * step) {
        T x[round];
#pragma unroll
        for (int k = 0; k < round; ++k) x[k] = input[j + k * step];
#pragma unroll
        for (int k = 0; k < round; ++k) qm_round_hold(x[k]);
#pragma unroll
        for (int k = 0; k < round; ++k) qm_summary_add(r, x[k], j + k * step, op);
      }
      for (; j < end; j += step) qm_summary_add(r, input[j], j, op);
    }
#pragma unroll
    for (unsigned half = QM_REDUCE_WARP_LANES / 2; half > 0; half /= 2) qm_summary_merge_down(r, half, op);
    if (lane == 0 && u < (u64)p.units) {
      if (p.units == 1) {
        result[0] = r;
      } else {
        partials[u] = r;
      }
    }
  }
  if (p.units == 1) return;
  __threadfence();
  __syncthreads();
  if (t == 0) last_block[0] = atomicAdd(blocks_done, 1) == (int)gridDim.x - 1 ? 1 : 0;
  __syncthreads();
  if (last_block[0] == 0) return;
  __threadfence();
  // Thread t merges records t, t + blockDim.x, ... in order, then the block halves, thread t
  // taking thread t + half's, always the same pairs: a fixed order whichever block finished
  // last. Halves of a warp or more meet in shared memory, the last five steps in the first
  // warp by shuffles, which pair the same threads.
  SummaryRecord total = qm_summary_empty(op);
  for (u64 u = t; u < (u64)p.units; u += blockDim.x) qm_summary_merge(total, partials[u], op);
  lanes[t] = total;
  __syncthreads();
  for (unsigned half = blockDim.x / 2; half >= QM_REDUCE_WARP_LANES; half /= 2) {
    if (t < half) {
      SummaryRecord mine = lanes[t];
      const SummaryRecord other = lanes[t + half];
      qm_summary_merge(mine, other, op);
      lanes[t] = mine;
    }
    __syncthreads();
  }
  if (t < QM_REDUCE_WARP_LANES) {
    SummaryRecord r = lanes[t];
#pragma unroll
    for (unsigned half = QM_REDUCE_WARP_LANES / 2; half > 0; half /= 2) qm_summary_merge_down(r, half, op);
    if (t == 0) result[0] = r;
  }
}

#define QM_SUMMARY_KERNEL(suffix, T)                                                                      \
  extern "C" __global__ void quillmere_summary_##suffix(const T* input, SummaryRecord* partials,          \
                                                       SummaryRecord* result, int* blocks_done,           \
                                                       SummaryParams p) {                                 \
    QM_SHARED(SummaryRecord, summary_lanes_##suffix, QM_REDUCE_BLOCK);                                    \
    QM_SHARED(int, summary_last_block_##suffix, 1);                                                       \
    qm_summary(input, qm_cross_block(partials), result, blocks_done, p,                               \
               qm_shared_ptr<SummaryRecord>(summary_lanes_##suffix),                                      \
               qm_shared_ptr<int>(summary_last_block_##suffix));                                          \
  }                                                                                                       \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_summary_##suffix)

QM_SUMMARY_KERNEL(f64, double)
QM_SUMMARY_KERNEL(f32, float)
QM_SUMMARY_KERNEL(i32, int)
