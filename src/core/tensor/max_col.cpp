// max.col of matrix tensors: the layout (MaxColLayout, kernels/max_col.cu) and the passes.

#include <algorithm>

#include "memory/device_memory.h"
#include "runtime/errors.h"
#include "runtime/kernels.h"
#include "tensor/tensor_ops.h"

namespace {
constexpr uint64_t kBlock = QM_MAX_COL_BLOCK;
// As for the margins: a matrix with fewer rows than this is cut into segments of columns
// until about this many threads walk it, each at least kMinColumns columns.
constexpr uint64_t kTargetThreads = 65536;
constexpr uint64_t kMinColumns = 64;
// Segments a row at most; the finishing pass gives a row up to 256 threads, each taking a
// run of up to 4 segments, or up to 64 for the few rows that have more than 1,024.
constexpr uint64_t kMaxSegments = 16384;
constexpr uint64_t kSegmentsPerFinishLane = 4;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
}  // namespace

MaxColLayout layout_max_col(int64_t rows, int64_t cols, int32_t ties) {
  const uint64_t r = static_cast<uint64_t>(rows);
  const uint64_t c = static_cast<uint64_t>(cols);
  MaxColLayout w{};
  w.rows = rows;
  w.cols = cols;
  w.ties = ties;
  uint64_t segments = 1;
  if (r < kTargetThreads) segments = std::min({ceil_div(kTargetThreads, r), ceil_div(c, kMinColumns), kMaxSegments});
  segments = std::max<uint64_t>(segments, 1);
  const uint64_t width = ceil_div(c, segments);
  segments = ceil_div(c, width);
  w.segments = static_cast<long long>(segments);
  w.width = static_cast<long long>(width);
  uint64_t lanes = 1;
  while (lanes < kBlock && lanes < r) lanes *= 2;
  w.lanes = static_cast<int>(lanes);
  uint64_t finish_lanes = 1;
  while (finish_lanes < kBlock && finish_lanes * kSegmentsPerFinishLane < segments) finish_lanes *= 2;
  w.finish_lanes = static_cast<int>(finish_lanes);
  w.finish_run = static_cast<int>(ceil_div(segments, finish_lanes));
  return w;
}

MaxColResult max_col_tensor(const NativeBuffer& x, int32_t ties) {
  const auto parts_kernel = resolve(
      kernels::for_dtype(x.dtype, kernels::max_col_parts_f64, kernels::max_col_parts_f32, kernels::max_col_parts_i32));
  const auto finish_kernel = resolve(kernels::max_col_finish);
  const auto ties_kernel = resolve(
      kernels::for_dtype(x.dtype, kernels::max_col_ties_f64, kernels::max_col_ties_f32, kernels::max_col_ties_i32));
  const MaxColLayout w = layout_max_col(x.rows(), x.cols(), ties);
  const bool random = ties == QM_MAX_COL_RANDOM;
  const uint64_t rows = static_cast<uint64_t>(w.rows);
  const uint64_t lanes = static_cast<uint64_t>(w.lanes);
  DeviceBuffer parts(static_cast<uint64_t>(w.segments) * rows, sizeof(MaxColPart));
  DeviceBuffer tolerance(random ? rows : 0, sizeof(double));
  DeviceBuffer any_tie(random ? 1 : 0, sizeof(int32_t));
  MaxColResult result{alloc_buffer(DType::Int32, {static_cast<int32_t>(rows)}, rows), BufferOwner(), false};
  if (random) {
    result.tied = alloc_buffer(DType::Int32, {static_cast<int32_t>(rows)}, rows);
    zero_ints(result.tied->data, rows);
    zero_ints(any_tie.ptr(), 1);
  }
  LaunchShape walk{static_cast<unsigned>(ceil_div(rows, lanes)), static_cast<unsigned>(kBlock), 0};
  walk.grid_y = static_cast<unsigned>(ceil_div(static_cast<uint64_t>(w.segments), kBlock / lanes));
  const LaunchShape finish{static_cast<unsigned>(ceil_div(rows, kBlock / static_cast<uint64_t>(w.finish_lanes))),
                           static_cast<unsigned>(kBlock), 0};
  launch_shaped(parts_kernel, walk, x.data, parts.ptr(), w);
  launch_shaped(finish_kernel, finish, parts.ptr(), result.index->data, tolerance.ptr(), w);
  if (random) {
    launch_shaped(ties_kernel, walk, x.data, parts.ptr(), result.index->data, tolerance.ptr(), result.tied->data,
                  any_tie.ptr(), w);
    result.any_tie = download_values<int32_t>(any_tie.ptr(), 1, "cuMemcpyDtoH(max.col tie flag)")[0] != 0;
  }
  return result;
}
