// Sums and means over any set of dimensions: the plan of the output, and the layout that
// shares the work out over the GPU (see kernels/reduce.cu).

#include <algorithm>

#include "memory/device_memory.h"
#include "memory/dtype.h"
#include "runtime/errors.h"
#include "runtime/kernels.h"
#include "tensor/tensor_ops.h"

ReducePlan plan_reduction(const std::vector<int32_t>& input_shape, const std::vector<int>& dims, bool keepdim,
                          bool mean) {
  const int ndim = static_cast<int>(input_shape.size());
  ReducePlan plan{};
  ReduceParams& record = plan.params;
  record.ndim = ndim;
  record.keepdim = keepdim ? 1 : 0;
  record.mean = mean ? 1 : 0;
  for (int i = 0; i < ndim; ++i) record.input_extents[i] = input_shape[i];
  for (const int d : dims) {
    if (d < 1 || d > ndim) throw CoreError("Native CUDA reduction dimension is out of range.");  // NA is below 1
    record.reduced[d - 1] = 1;
  }
  if (dims.empty()) {
    for (int i = 0; i < ndim; ++i) record.reduced[i] = 1;
  }

  for (int i = 0; i < ndim; ++i) {
    if (record.reduced[i] && !record.keepdim) continue;
    record.output_source[plan.output_shape.size()] = record.reduced[i] ? -1 : i;
    plan.output_shape.push_back(record.reduced[i] ? 1 : input_shape[i]);
  }
  if (plan.output_shape.empty()) {
    record.output_source[0] = -1;
    plan.output_shape.push_back(1);
  }
  record.output_ndim = static_cast<int>(plan.output_shape.size());
  plan.output_count = 1;
  for (size_t i = 0; i < plan.output_shape.size(); ++i) {
    record.output_extents[i] = plan.output_shape[i];
    plan.output_count *= static_cast<uint64_t>(plan.output_shape[i]);
  }
  return plan;
}

namespace {

// Partials stay small: at most this many units (16 bytes each, 512 KiB) and this many
// parts per output; the last block adds them up, a group of threads per output.
constexpr uint64_t kMaxUnits = 32768;
constexpr uint64_t kMaxParts = 2048;
// Enough threads to keep a GPU's memory system busy: by warp about 32 thousand for 8-byte
// values (a block or two per multiprocessor of a large GPU) and twice that for 4-byte ones,
// the same bytes in flight; by thread about 32 thousand, each walking a strided run.
constexpr uint64_t kTargetWarpThreads = 32768;
constexpr uint64_t kTargetThreads = 32768;
// The least work a thread is given when an output is cut into parts.
constexpr uint64_t kMinPerThread = 64;
// Warps take an output when its first reduced run is at least this long; shorter runs go
// by thread, each thread then reading a short contiguous run.
constexpr uint64_t kMinWarpRun = 64;
// A cap on blocks of the warp form (a few per multiprocessor of a large GPU); its blocks
// loop over the units.
constexpr uint64_t kMaxWarpBlocks = 512;
// Partials one thread of the finishing pass adds before the threads of a group meet.
constexpr uint64_t kPartsPerCombineLane = 8;

struct Run {
  bool reduced;
  uint64_t extent;
  int64_t stride;
};

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// How many parts each output is cut into, for `threads_per_unit` threads per unit.
uint64_t parts_for(uint64_t n, uint64_t values, uint64_t threads_per_unit, uint64_t element_bytes) {
  const uint64_t target = threads_per_unit > 1 ? kTargetWarpThreads * 8 / element_bytes : kTargetThreads;
  const uint64_t wanted = ceil_div(target, n * threads_per_unit);
  const uint64_t useful = ceil_div(values, threads_per_unit * kMinPerThread);
  uint64_t parts = std::min({wanted, useful, kMaxParts, kMaxUnits / n});
  return parts == 0 ? 1 : parts;
}

// Threads adding one output's partials: a power of two, doubled while a thread would add
// more than kPartsPerCombineLane parts and the groups still take every output in one round
// (with more outputs, a thread per output adds its few parts with no barrier).
int combine_lanes_for(uint64_t n, uint64_t parts) {
  uint64_t lanes = 1;
  while (lanes * kPartsPerCombineLane < parts && QM_REDUCE_BLOCK / (2 * lanes) >= n) lanes *= 2;
  return static_cast<int>(lanes);
}

}  // namespace

ReduceLayout layout_reduction(const ReduceParams& params, uint64_t n, uint64_t element_bytes) {
  // Merge neighbouring dimensions of one kind; extent-1 dimensions change nothing.
  std::vector<Run> runs;
  int64_t stride = 1;
  bool empty = false;
  for (int d = 0; d < params.ndim; ++d) {
    const uint64_t extent = static_cast<uint64_t>(params.input_extents[d]);
    const bool reduced = params.reduced[d] != 0;
    if (extent == 0 && reduced) empty = true;
    if (extent != 1) {
      if (!runs.empty() && runs.back().reduced == reduced) {
        runs.back().extent *= extent;
      } else {
        runs.push_back({reduced, extent, stride});
      }
    }
    stride *= static_cast<int64_t>(extent);
  }

  ReduceLayout w{};
  w.n = static_cast<long long>(n);
  w.mean = params.mean;
  uint64_t values = 1;
  for (int k = 0; k < QM_REDUCE_RUNS; ++k) w.reduced_extent[k] = 1;
  for (const Run& run : runs) {
    if (run.reduced) {
      if (!empty) {
        w.reduced_extent[w.reduced_count] = static_cast<long long>(run.extent);
        w.reduced_stride[w.reduced_count] = run.stride;
        ++w.reduced_count;
      }
      values *= run.extent;
    } else {
      w.kept_extent[w.kept_count] = static_cast<long long>(run.extent);
      w.kept_stride[w.kept_count] = run.stride;
      ++w.kept_count;
    }
  }
  if (empty) values = 0;
  w.values = static_cast<long long>(values);

  const bool by_warp = !runs.empty() && runs.front().reduced && (runs.front().extent >= kMinWarpRun || n == 1);
  // A part is a contiguous range of j: by warp a multiple of 32 values, the lanes taking
  // every 32nd.
  const uint64_t lanes = by_warp ? QM_REDUCE_WARP_LANES : 1;
  w.mode = by_warp ? QM_REDUCE_BY_WARP : QM_REDUCE_BY_THREAD;
  uint64_t parts = parts_for(n, values, lanes, element_bytes);
  const uint64_t chunk = values == 0 ? lanes : ceil_div(ceil_div(values, parts), lanes) * lanes;
  parts = values == 0 ? 1 : ceil_div(values, chunk);
  const uint64_t step = lanes;
  w.chunk = static_cast<long long>(chunk);
  w.parts = static_cast<long long>(parts);
  w.combine_lanes = combine_lanes_for(n, parts);
  w.units = static_cast<long long>(n * parts);
  w.step = static_cast<long long>(step);
  // Past the warps the grid holds at once, several units per warp between barriers.
  w.warp_units = by_warp && n * parts > kMaxWarpBlocks * (QM_REDUCE_BLOCK / QM_REDUCE_WARP_LANES) ? QM_REDUCE_WARP_UNITS : 1;

  // The step as digits of the reduced runs' mixed radix (the last digit takes the rest),
  // and what each digit's wrap does to the offset.
  uint64_t rest = step;
  for (int k = 0; k < w.reduced_count; ++k) {
    const uint64_t extent = static_cast<uint64_t>(w.reduced_extent[k]);
    const bool last = k == w.reduced_count - 1;
    w.step_digit[k] = static_cast<long long>(last ? rest : rest % extent);
    rest = last ? 0 : rest / extent;
    w.step_offset += w.step_digit[k] * w.reduced_stride[k];
    const long long next_stride = k + 1 < QM_REDUCE_RUNS ? w.reduced_stride[k + 1] : 0;
    w.carry_offset[k] = next_stride - w.reduced_extent[k] * w.reduced_stride[k];
  }
  return w;
}

BufferOwner reduce_tensor(const NativeBuffer& input, const ReducePlan& plan) {
  const auto kernel =
      resolve(kernels::for_dtype(input.dtype, kernels::reduce_f64, kernels::reduce_f32, kernels::reduce_i32));
  BufferOwner output = alloc_buffer(input.dtype, plan.output_shape, plan.output_count);
  if (plan.output_count == 0) return output;
  const ReduceLayout layout = layout_reduction(plan.params, plan.output_count, dtype_size(input.dtype));
  const uint64_t units = static_cast<uint64_t>(layout.units);
  const bool split = layout.parts > 1;
  // Partial sums, the offsets of their first missing values and the count of finished
  // blocks; nothing when every output is one unit.
  DeviceBuffer partials(split ? 2 * units + 1 : 0, 8);
  const CUdeviceptr sums = partials.ptr();
  const CUdeviceptr missing = split ? sums + units * 8 : 0;
  const CUdeviceptr blocks_done = split ? sums + units * 16 : 0;
  if (split) zero_ints(blocks_done, 1);
  LaunchShape shape =
      shape_over(layout.mode == QM_REDUCE_BY_WARP ? ceil_div(units, layout.warp_units) * QM_REDUCE_WARP_LANES : units);
  if (layout.mode == QM_REDUCE_BY_WARP) shape.grid = static_cast<unsigned>(std::min<uint64_t>(shape.grid, kMaxWarpBlocks));
  launch_shaped(kernel, shape, input.data, output->data, sums, missing, blocks_done, layout);
  return output;
}
