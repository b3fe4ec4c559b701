// rowSums, colSums, rowMeans and colMeans of matrix tensors: the layout that shares the
// work out (MarginLayout, kernels/margins.cu), and the launches.

#include <algorithm>

#include "memory/device_memory.h"
#include "runtime/errors.h"
#include "runtime/kernels.h"
#include "tensor/tensor_ops.h"

namespace {
constexpr uint64_t kBlock = QM_MARGIN_BLOCK;
// About this many threads keep a large GPU's memory system busy (a few blocks per
// multiprocessor); a matrix that gives fewer by its outputs alone is cut into parts.
constexpr uint64_t kTargetThreads = 65536;
// The least values one thread of a part walks, so that parts do not shrink into overhead.
constexpr uint64_t kMinPerThread = 64;
// Parts per output at most. Only a matrix of one or two rows comes near it (its row sums
// are whole-vector sums, which need the target's threads); the finishing pass then gives
// the output a block, whose threads add at most 256 partials each.
constexpr uint64_t kMaxParts = 65536;
// Partials one thread of the finishing pass adds before the threads of an output meet.
constexpr uint64_t kPartsPerFinishLane = 8;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
}  // namespace

MarginLayout layout_margins(int64_t rows, int64_t cols, bool by_rows, bool na_rm, bool mean) {
  MarginLayout w{};
  w.rows = rows;
  w.cols = cols;
  w.na_rm = na_rm ? 1 : 0;
  w.mean = mean ? 1 : 0;
  const uint64_t r = static_cast<uint64_t>(rows);
  const uint64_t c = static_cast<uint64_t>(cols);
  uint64_t parts = 1;
  if (by_rows) {
    // Neighbouring rows side by side; a matrix with few rows is cut into parts of
    // interleaved columns.
    w.mode = QM_MARGIN_BY_ROW;
    w.outputs = rows;
    w.values = cols;
    uint64_t lanes = 1;
    while (lanes < kBlock && lanes < r) lanes *= 2;
    w.lanes = static_cast<int>(lanes);
    if (r < kTargetThreads) parts = std::min({ceil_div(kTargetThreads, r), ceil_div(c, kMinPerThread), kMaxParts});
    w.chunk = cols;
  } else {
    // A column to a group of lanes reading it side by side, about one per 8 values and at
    // most a warp; a tall matrix with few columns is cut into runs of rows.
    w.mode = QM_MARGIN_BY_COLUMN;
    w.outputs = cols;
    w.values = rows;
    uint64_t lanes = 1;
    while (lanes < 32 && lanes * 8 < r) lanes *= 2;
    w.lanes = static_cast<int>(lanes);
    if (c * lanes < kTargetThreads) {
      parts = std::min({ceil_div(kTargetThreads, c * lanes), ceil_div(r, lanes * kMinPerThread), kMaxParts});
    }
    const uint64_t chunk = ceil_div(r, std::max<uint64_t>(parts, 1));
    parts = ceil_div(r, chunk);
    w.chunk = static_cast<long long>(chunk);
  }
  parts = std::max<uint64_t>(parts, 1);
  w.parts = static_cast<long long>(parts);
  uint64_t finish_lanes = 1;
  while (finish_lanes < kBlock && finish_lanes * kPartsPerFinishLane < parts) finish_lanes *= 2;
  w.finish_lanes = static_cast<int>(finish_lanes);
  return w;
}

BufferOwner margins_tensor(const NativeBuffer& x, bool by_rows, bool na_rm, bool mean) {
  const auto columns_kernel = resolve(
      kernels::for_dtype(x.dtype, kernels::margin_columns_f64, kernels::margin_columns_f32, kernels::margin_columns_i32));
  const auto rows_kernel =
      resolve(kernels::for_dtype(x.dtype, kernels::margin_rows_f64, kernels::margin_rows_f32, kernels::margin_rows_i32));
  const auto finish_kernel = resolve(
      kernels::for_dtype(x.dtype, kernels::margin_finish_f64, kernels::margin_finish_f32, kernels::margin_finish_i32));
  const MarginLayout w = layout_margins(x.rows(), x.cols(), by_rows, na_rm, mean);
  const uint64_t outputs = static_cast<uint64_t>(w.outputs);
  const uint64_t parts = static_cast<uint64_t>(w.parts);
  const uint64_t lanes = static_cast<uint64_t>(w.lanes);
  // Base R gives doubles for integer matrices.
  const DType result_dtype = x.dtype == DType::Int32 ? DType::Float64 : x.dtype;
  DeviceBuffer partials(parts > 1 ? parts * outputs : 0, sizeof(MarginPartial));
  BufferOwner result = alloc_buffer(result_dtype, {static_cast<int32_t>(outputs)}, outputs);
  LaunchShape shape{0, static_cast<unsigned>(kBlock), 0};
  if (by_rows) {
    shape.grid = static_cast<unsigned>(ceil_div(outputs, lanes));
    shape.grid_y = static_cast<unsigned>(ceil_div(parts, kBlock / lanes));
    launch_shaped(rows_kernel, shape, x.data, partials.ptr(), result->data, w);
  } else {
    shape.grid = static_cast<unsigned>(ceil_div(outputs * parts, kBlock / lanes));
    launch_shaped(columns_kernel, shape, x.data, partials.ptr(), result->data, w);
  }
  if (parts > 1) {
    const LaunchShape finish{static_cast<unsigned>(ceil_div(outputs, kBlock / static_cast<uint64_t>(w.finish_lanes))),
                             static_cast<unsigned>(kBlock), 0};
    launch_shaped(finish_kernel, finish, x.data, partials.ptr(), result->data, w);
  }
  return result;
}
