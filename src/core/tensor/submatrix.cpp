// x[rows, cols] and x[rows, cols] <- value on matrix tensors (kernels/submatrix.cu): one
// thread per selected place, a block holding `lanes` selected rows by 256 / lanes selected
// columns so that even a single selected row fills its blocks.

#include <algorithm>

#include "memory/device_memory.h"
#include "runtime/kernels.h"
#include "tensor/tensor_ops.h"

namespace {
constexpr unsigned kSubmatrixThreads = 256;
constexpr uint64_t kMaxGridY = 65535;

struct SubmatrixLaunch {
  LaunchShape shape;
  int32_t lanes;
};

// Lanes: the selected rows rounded up to a power of two, at most a block; the y extent of
// the grid covers the selected columns (its threads loop past 65,535 groups of them).
SubmatrixLaunch submatrix_launch(uint64_t selected_rows, uint64_t selected_cols) {
  uint64_t lanes = 1;
  while (lanes < kSubmatrixThreads && lanes < selected_rows) lanes *= 2;
  const uint64_t groups = kSubmatrixThreads / lanes;
  const uint64_t row_blocks = (selected_rows + lanes - 1) / lanes;
  const uint64_t col_blocks = std::min(kMaxGridY, (selected_cols + groups - 1) / groups);
  SubmatrixLaunch launch{{static_cast<unsigned>(row_blocks), kSubmatrixThreads, 0}, static_cast<int32_t>(lanes)};
  launch.shape.grid_y = static_cast<unsigned>(col_blocks);
  return launch;
}
}  // namespace

BufferOwner gather_submatrix(const NativeBuffer& x, const std::vector<int32_t>& rows, const std::vector<int32_t>& cols,
                             InterruptCheck poll) {
  const auto kernel =
      resolve(kernels::for_dtype(x.dtype, kernels::gather_2d_f64, kernels::gather_2d_f32, kernels::gather_2d_i32));
  poll();
  const uint64_t selected_rows = rows.size();
  const uint64_t selected_cols = cols.size();
  DeviceBuffer device_rows = upload_buffer(rows.data(), selected_rows, sizeof(int32_t), "cuMemcpyHtoD(submatrix rows)");
  DeviceBuffer device_cols = upload_buffer(cols.data(), selected_cols, sizeof(int32_t), "cuMemcpyHtoD(submatrix columns)");
  const std::vector<int32_t> shape{static_cast<int32_t>(selected_rows), static_cast<int32_t>(selected_cols)};
  BufferOwner result = alloc_buffer(x.dtype, shape, selected_rows * selected_cols);
  const SubmatrixLaunch plan = submatrix_launch(selected_rows, selected_cols);
  launch_shaped(kernel, plan.shape, x.data, device_rows.ptr(), device_cols.ptr(), result->data, x.rows(), shape[0],
                shape[1], plan.lanes);
  return result;
}

BufferOwner scatter_submatrix(const NativeBuffer& x, const std::vector<int32_t>& rows, const std::vector<int32_t>& cols,
                              const NativeBuffer& value, InterruptCheck poll) {
  const auto kernel =
      resolve(kernels::for_dtype(x.dtype, kernels::scatter_2d_f64, kernels::scatter_2d_f32, kernels::scatter_2d_i32));
  poll();
  const uint64_t selected_rows = rows.size();
  const uint64_t selected_cols = cols.size();
  DeviceBuffer device_rows = upload_buffer(rows.data(), selected_rows, sizeof(int32_t), "cuMemcpyHtoD(submatrix rows)");
  DeviceBuffer device_cols = upload_buffer(cols.data(), selected_cols, sizeof(int32_t), "cuMemcpyHtoD(submatrix columns)");
  DeviceBuffer copy = copy_buffer(x.data, x.count, dtype_size(x.dtype), "cuMemcpyDtoD(submatrix source)");
  const SubmatrixLaunch plan = submatrix_launch(selected_rows, selected_cols);
  const int32_t value_step = value.count == 1 ? 0 : 1;
  launch_shaped(kernel, plan.shape, copy.ptr(), device_rows.ptr(), device_cols.ptr(), value.data, x.rows(),
                static_cast<int32_t>(selected_rows), static_cast<int32_t>(selected_cols), value_step, plan.lanes);
  return make_buffer(std::move(copy), x.count, x.dtype, x.shape);
}
