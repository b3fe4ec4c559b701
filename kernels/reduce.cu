// Sums and means over a set of dimensions. Floating sums accumulate in double and keep the
// first NaN's bits (R's NA stays NA). Integer sums accumulate in 64 bits: an NA in the
// summed values, or a sum outside the int range, gives NA, as sum() does for integers; an
// integer mean truncates toward zero, as as.integer(mean(x)) does.
//
// The host (src/core/tensor/reduce.cpp) describes the walk in a ReduceLayout and picks one
// of two ways to share it out:
//  - by warp, when the reduced values of an output start with a contiguous run: the 32
//    lanes of a warp take neighbouring values of one unit, so loads are coalesced, and the
//    lanes add their sums up with shuffles;
//  - by thread, when the innermost dimension is kept (rowSums): neighbouring threads take
//    neighbouring outputs, so they read neighbouring addresses, each walking a chunk.
// With few outputs an output is cut into parts; each part leaves a partial (sum and the
// offset of its first missing value) and the last block of the launch adds the parts in a
// fixed order, so the result does not depend on scheduling. The first missing value in index order is the
// one at the smallest offset, since offsets grow with the index inside one output.
//
// Every thread reads in rounds of 32 bytes (load_round.h): 4 doubles, or 8 floats or
// integers, all loaded before the first is added, then added in j order, so a lane's sum is
// the one a value-at-a-time walk gives, bit for bit. On an A100 (1.5 TB/s, ~600 ns to DRAM:
// ~900 KB must be in flight across its 108 SMs), sum() of 4,000 x 4,000 doubles takes 1,023
// parts, a warp each: 32,736 threads x 32 B = 1 MB in flight (~10 KB an SM), where one load
// a thread kept 0.26 MB (~3.4 x the memory limit); floats and integers take twice the parts
// (the host's choice), 2 MB. By thread (~32,000 threads) it is again ~1 MB.
#include "kernel_support.h"
#include "kernel_params.h"
#include "r_values.h"
#include "load_round.h"

#define QM_REDUCE_NONE 0x7fffffffffffffffLL  // no missing value seen


// The arithmetic of one element type: the accumulator, what counts as missing, and the
// value an output gets.
template <class T>
struct QmReduceOf {
  typedef double Acc;
  static __device__ __forceinline__ bool missing(T x) { return qm_isnan(x); }
  static __device__ __forceinline__ T result(const T* input, Acc sum, i64 missing_at, const ReduceLayout& w) {
    if (missing_at != QM_REDUCE_NONE) return input[missing_at];
    return (T)(w.mean ? sum / (double)w.values : sum);
  }
};

template <>
struct QmReduceOf<int> {
  typedef i64 Acc;  // at most 2^32 values of magnitude below 2^31: no 64-bit overflow
  static __device__ __forceinline__ bool missing(int x) { return x == QM_NA_INTEGER; }
  static __device__ __forceinline__ int result(const int*, Acc sum, i64 missing_at, const ReduceLayout& w) {
    if (missing_at != QM_REDUCE_NONE) return QM_NA_INTEGER;
    if (w.mean) return w.values == 0 ? QM_NA_INTEGER : (int)(sum / w.values);  // truncates toward zero
    return (sum > 2147483647LL || sum < -2147483647LL) ? QM_NA_INTEGER : (int)sum;
  }
};

// Input offset of the first value of output o.
__device__ __forceinline__ i64 qm_reduce_base(const ReduceLayout& w, u64 o) {
  i64 base = 0;
#pragma unroll
  for (int k = 0; k < QM_REDUCE_RUNS; ++k) {
    if (k < w.kept_count) {
      const u64 extent = (u64)w.kept_extent[k];
      base += (i64)(o % extent) * w.kept_stride[k];
      o /= extent;
    }
  }
  return base;
}

// The place of value j of an output in the input: the digits of j in the reduced runs'
// mixed radix and the offset they give. Worked out once; each step after that is additions
// with at most one carry per digit.
struct QmReduceCursor {
  i64 d0, d1, d2, d3;
  i64 offset;

  __device__ __forceinline__ QmReduceCursor(const ReduceLayout& w, i64 base, i64 first) {
    d0 = d1 = d2 = d3 = 0;
    u64 rest = (u64)first;
    if (w.reduced_count > 0) { d0 = (i64)(rest % (u64)w.reduced_extent[0]); rest /= (u64)w.reduced_extent[0]; }
    if (w.reduced_count > 1) { d1 = (i64)(rest % (u64)w.reduced_extent[1]); rest /= (u64)w.reduced_extent[1]; }
    if (w.reduced_count > 2) { d2 = (i64)(rest % (u64)w.reduced_extent[2]); rest /= (u64)w.reduced_extent[2]; }
    if (w.reduced_count > 3) d3 = (i64)rest;
    offset = base + d0 * w.reduced_stride[0] + d1 * w.reduced_stride[1] + d2 * w.reduced_stride[2] +
             d3 * w.reduced_stride[3];
  }

  // On by w.step values.
  __device__ __forceinline__ void advance(const ReduceLayout& w) {
    offset += w.step_offset;
    d0 += w.step_digit[0];
    const bool c0 = d0 >= w.reduced_extent[0];
    if (c0) { d0 -= w.reduced_extent[0]; offset += w.carry_offset[0]; }
    d1 += w.step_digit[1] + (c0 ? 1 : 0);
    const bool c1 = d1 >= w.reduced_extent[1];
    if (c1) { d1 -= w.reduced_extent[1]; offset += w.carry_offset[1]; }
    d2 += w.step_digit[2] + (c1 ? 1 : 0);
    const bool c2 = d2 >= w.reduced_extent[2];
    if (c2) { d2 -= w.reduced_extent[2]; offset += w.carry_offset[2]; }
    d3 += w.step_digit[3] + (c2 ? 1 : 0);
  }
};

// Adds value x, at `offset` in the input, into sum, or lowers missing_at to its offset.
template <class T>
__device__ __forceinline__ void qm_reduce_take(T x, i64 offset, typename QmReduceOf<T>::Acc& sum, i64& missing_at) {
  if (QmReduceOf<T>::missing(x)) {
    if (offset < missing_at) missing_at = offset;
  } else {
    sum += x;
  }
}

// Adds the values j = first, first + step, ... below end of the output at `base` into sum,
// and lowers missing_at to the offset of the first missing one. Whole rounds first (see
// load_round.h): the round's offsets, then all its loads, then the additions in j order;
// then the few values left, one at a time.
template <class T>
__device__ __forceinline__ void qm_reduce_walk(const T* input, const ReduceLayout& w, i64 base, i64 first, i64 end,
                                               typename QmReduceOf<T>::Acc& sum, i64& missing_at) {
  if (first >= end) return;
  constexpr int round = qm_round_values<T>();
  QmReduceCursor at(w, base, first);
  const i64 step = w.step;
  i64 j = first;
  for (; j + (round - 1) * step < end; j += round * step) {
    i64 offsets[round];
#pragma unroll
    for (int k = 0; k < round; ++k) {
      offsets[k] = at.offset;
      at.advance(w);
    }
    T x[round];
#pragma unroll
    for (int k = 0; k < round; ++k) x[k] = input[offsets[k]];
#pragma unroll
    for (int k = 0; k < round; ++k) qm_round_hold(x[k]);
#pragma unroll
    for (int k = 0; k < round; ++k) qm_reduce_take(x[k], offsets[k], sum, missing_at);
  }
  for (; j < end; j += step) {
    qm_reduce_take(input[at.offset], at.offset, sum, missing_at);
    at.advance(w);
  }
}

// A finished unit: the output value itself when an output is one unit, else its partial.
template <class T>
__device__ __forceinline__ void qm_reduce_store(const T* input, T* output,
                                                qm_cross_block_ptr<typename QmReduceOf<T>::Acc> partial_sums,
                                                qm_cross_block_ptr<i64> partial_missing, const ReduceLayout& w, u64 u,
                                                typename QmReduceOf<T>::Acc sum, i64 missing_at) {
  if (w.parts == 1) {
    output[u] = QmReduceOf<T>::result(input, sum, missing_at, w);
  } else {
    partial_sums[u] = sum;
    partial_missing[u] = missing_at;
  }
}

template <class T, class Acc>
__device__ __forceinline__ void qm_reduce_by_thread(const T* input, T* output, qm_cross_block_ptr<Acc> partial_sums,
                                                    qm_cross_block_ptr<i64> partial_missing,
                                                    const ReduceLayout& w) {
  const u64 u = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (u >= (u64)w.units) return;
  const u64 o = u % (u64)w.n;
  const i64 first = (i64)(u / (u64)w.n) * w.chunk;
  const i64 end = first + w.chunk < w.values ? first + w.chunk : w.values;
  Acc sum = 0;
  i64 missing_at = QM_REDUCE_NONE;
  qm_reduce_walk(input, w, qm_reduce_base(w, o), first, end, sum, missing_at);
  qm_reduce_store(input, output, partial_sums, partial_missing, w, u, sum, missing_at);
}

// What a lane or a group of them has of an output: the sum and the offset of the first
// missing value. It moves between lanes whole (qm_shfl_down_record).
template <class Acc>
struct QmReducePart {
  Acc sum;
  i64 missing_at;
};

// Adds lane l + half's part to lane l's; every lane of the warp (segment of `width`) must
// call it.
template <class Acc>
__device__ __forceinline__ void qm_reduce_take_down(Acc& sum, i64& missing_at, unsigned half,
                                                    int width = QM_WARP_LANES) {
  QmReducePart<Acc> mine;
  mine.sum = sum;
  mine.missing_at = missing_at;
  const QmReducePart<Acc> other = qm_shfl_down_record(QM_FULL_WARP, mine, half, width);
  sum = sum + other.sum;
  if (other.missing_at < missing_at) missing_at = other.missing_at;
}

// A unit's sum and first missing offset from the 32 lanes that walked it, in lane 0: each
// step lane l takes lane l + half's (half = 16, 8, ..., 1), a fixed order of pairs. Every lane
// of the warp must call it.
template <class Acc>
__device__ __forceinline__ void qm_reduce_warp_total(Acc& sum, i64& missing_at) {
#pragma unroll
  for (unsigned half = QM_REDUCE_WARP_LANES / 2; half > 0; half /= 2) qm_reduce_take_down(sum, missing_at, half);
}

// With many units a warp takes several (warp_units) a round, one after another. The unit
// checks are the same across a warp, so all its lanes reach every shuffle; no barrier is
// needed, since the lanes meet in registers.
template <class T, class Acc>
__device__ __forceinline__ void qm_reduce_by_warp(const T* input, T* output, qm_cross_block_ptr<Acc> partial_sums,
                                                  qm_cross_block_ptr<i64> partial_missing, const ReduceLayout& w) {
  const unsigned t = threadIdx.x;
  const unsigned lane = t % QM_REDUCE_WARP_LANES;
  const unsigned warp_units = (unsigned)w.warp_units;
  const u64 units_per_block = (u64)(blockDim.x / QM_REDUCE_WARP_LANES) * warp_units;
  for (u64 block_first = blockIdx.x * units_per_block; block_first < (u64)w.units;
       block_first += gridDim.x * units_per_block) {
    const u64 warp_unit = block_first + (u64)(t / QM_REDUCE_WARP_LANES) * warp_units;
    for (unsigned k = 0; k < warp_units; ++k) {
      const u64 u = warp_unit + k;
      if (u >= (u64)w.units) break;
      const u64 o = u % (u64)w.n;
      const i64 start = (i64)(u / (u64)w.n) * w.chunk;
      const i64 end = start + w.chunk < w.values ? start + w.chunk : w.values;
      Acc sum = 0;
      i64 missing_at = QM_REDUCE_NONE;
      qm_reduce_walk(input, w, qm_reduce_base(w, o), start + lane, end, sum, missing_at);
      qm_reduce_warp_total(sum, missing_at);
      if (lane == 0) qm_reduce_store(input, output, partial_sums, partial_missing, w, u, sum, missing_at);
    }
  }
}

// With several parts per output, the last block to finish adds the partials up. A group of
// combine_lanes threads takes an output: each member adds every combine_lanes-th part in
// order, then the group halves, member m taking member m + half's, always the same pairs, so
// the result does not depend on which block ran when. Halves of a warp or more meet in shared
// memory, the rest within the warp by shuffles, which pair the same members. The first
// missing value is the smallest offset, in any order. The fences make every block's partials
// visible before its count, and the count before the reads. The partials are declared
// cross-block (qm_cross_block), so the simulator holds each block's partials back until its
// fence.
template <class T, class Acc>
__device__ __forceinline__ void qm_reduce_combine(const T* input, T* output, qm_cross_block_ptr<const Acc> partial_sums,
                                                  qm_cross_block_ptr<const i64> partial_missing, const ReduceLayout& w,
                                                  qm_shared_ptr<Acc> lane_sums, qm_shared_ptr<i64> lane_missing) {
  const unsigned t = threadIdx.x;
  const unsigned group_lanes = (unsigned)w.combine_lanes;
  const unsigned member = t & (group_lanes - 1);
  const u64 groups = blockDim.x / group_lanes;
  const u64 n = (u64)w.n;
  // A group of more than a warp starts at a warp: its first warp finishes it.
  const unsigned warp_width = group_lanes < QM_REDUCE_WARP_LANES ? group_lanes : QM_REDUCE_WARP_LANES;
  for (u64 first = 0; first < n; first += groups) {
    const u64 o = first + t / group_lanes;
    Acc sum = 0;
    i64 missing_at = QM_REDUCE_NONE;
    if (o < n) {
      for (u64 u = o + member * n; u < (u64)w.units; u += group_lanes * n) {
        sum += partial_sums[u];
        const i64 m = partial_missing[u];
        if (m < missing_at) missing_at = m;
      }
    }
    if (group_lanes > QM_REDUCE_WARP_LANES) {  // the same for every thread: all reach the barriers
      lane_sums[t] = sum;
      lane_missing[t] = missing_at;
      __syncthreads();
      for (unsigned half = group_lanes / 2; half >= QM_REDUCE_WARP_LANES; half /= 2) {
        if (member < half) {
          lane_sums[t] = lane_sums[t] + lane_sums[t + half];
          const i64 m = lane_missing[t + half];
          if (m < lane_missing[t]) lane_missing[t] = m;
        }
        __syncthreads();
      }
      sum = lane_sums[t];
      missing_at = lane_missing[t];
    }
    for (unsigned half = warp_width / 2; half > 0; half /= 2) {
      qm_reduce_take_down(sum, missing_at, half, (int)warp_width);
    }
    if (member == 0 && o < n) output[o] = QmReduceOf<T>::result(input, sum, missing_at, w);
  }
}

template <class T, class Acc>
__device__ __forceinline__ void qm_reduce(const T* input, T* output, qm_cross_block_ptr<Acc> partial_sums,
                                          qm_cross_block_ptr<i64> partial_missing, int* blocks_done,
                                          const ReduceLayout& w, qm_shared_ptr<Acc> lane_sums,
                                          qm_shared_ptr<i64> lane_missing, qm_shared_ptr<int> last_block) {
  if (w.mode == QM_REDUCE_BY_THREAD) {
    qm_reduce_by_thread(input, output, partial_sums, partial_missing, w);
  } else {
    qm_reduce_by_warp(input, output, partial_sums, partial_missing, w);
  }
  if (w.parts == 1) return;
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) last_block[0] = atomicAdd(blocks_done, 1) == (int)gridDim.x - 1 ? 1 : 0;
  __syncthreads();
  if (last_block[0] == 0) return;
  __threadfence();
  qm_reduce_combine<T, Acc>(input, output, partial_sums, partial_missing, w, lane_sums, lane_missing);
}

#define QM_REDUCE_KERNEL(suffix, T, Acc)                                                                       \
  extern "C" __global__ void quillmere_reduce_##suffix(const T* input, T* output, Acc* partial_sums,           \
                                                      long long* partial_missing, int* blocks_done,            \
                                                      ReduceLayout layout) {                                   \
    QM_SHARED(Acc, reduce_lane_sums_##suffix, QM_REDUCE_BLOCK);                                                \
    QM_SHARED(i64, reduce_lane_missing_##suffix, QM_REDUCE_BLOCK);                                             \
    QM_SHARED(int, reduce_last_block_##suffix, 1);                                                             \
    qm_reduce(input, output, qm_cross_block(partial_sums), qm_cross_block(partial_missing), blocks_done, layout, \
              qm_shared_ptr<Acc>(reduce_lane_sums_##suffix), qm_shared_ptr<i64>(reduce_lane_missing_##suffix), \
              qm_shared_ptr<int>(reduce_last_block_##suffix));                                                 \
  }                                                                                                            \
  QM_REGISTER_COOPERATIVE_KERNEL(quillmere_reduce_##suffix)

QM_REDUCE_KERNEL(f64, double, double)
QM_REDUCE_KERNEL(f32, float, double)
QM_REDUCE_KERNEL(i32, int, i64)
