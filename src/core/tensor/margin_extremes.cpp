// apply(x, MARGIN, max / min / prod, na.rm) of matrix tensors, per row or column: the
// margin sums' layout (layout_margins) with an operation, and the launches.

#include <cstring>

#include "memory/device_memory.h"
#include "runtime/errors.h"
#include "runtime/kernels.h"
#include "tensor/tensor_ops.h"

namespace {
constexpr uint64_t kBlock = QM_MARGIN_BLOCK;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
}  // namespace

int32_t margin_extreme_code(const char* name) {
  if (std::strcmp(name, "max") == 0) return QM_MARGIN_MAX;
  if (std::strcmp(name, "min") == 0) return QM_MARGIN_MIN;
  if (std::strcmp(name, "prod") == 0) return QM_MARGIN_PROD;
  return -1;
}

MarginExtremeResult margin_extremes_tensor(const NativeBuffer& x, bool by_rows, bool na_rm, int32_t op) {
  const bool product = op == QM_MARGIN_PROD;
  // Both families share one host parameter list, so the choice is made here at run time.
  const auto columns_kernel = resolve(
      product ? kernels::for_dtype(x.dtype, kernels::margin_prod_columns_f64, kernels::margin_prod_columns_f32,
                                   kernels::margin_prod_columns_i32)
              : kernels::for_dtype(x.dtype, kernels::margin_extreme_columns_f64, kernels::margin_extreme_columns_f32,
                                   kernels::margin_extreme_columns_i32));
  const auto rows_kernel = resolve(
      product ? kernels::for_dtype(x.dtype, kernels::margin_prod_rows_f64, kernels::margin_prod_rows_f32,
                                   kernels::margin_prod_rows_i32)
              : kernels::for_dtype(x.dtype, kernels::margin_extreme_rows_f64, kernels::margin_extreme_rows_f32,
                                   kernels::margin_extreme_rows_i32));
  const auto finish_kernel = resolve(
      product ? kernels::for_dtype(x.dtype, kernels::margin_prod_finish_f64, kernels::margin_prod_finish_f32,
                                   kernels::margin_prod_finish_i32)
              : kernels::for_dtype(x.dtype, kernels::margin_extreme_finish_f64, kernels::margin_extreme_finish_f32,
                                   kernels::margin_extreme_finish_i32));
  MarginLayout w = layout_margins(x.rows(), x.cols(), by_rows, na_rm, false);
  w.op = op;
  const uint64_t outputs = static_cast<uint64_t>(w.outputs);
  const uint64_t parts = static_cast<uint64_t>(w.parts);
  const uint64_t lanes = static_cast<uint64_t>(w.lanes);
  // Base R's max of integers is an integer, its product a double.
  const DType result_dtype = product && x.dtype == DType::Int32 ? DType::Float64 : x.dtype;
  DeviceBuffer partials(parts > 1 ? parts * outputs : 0, sizeof(MarginExtremePartial));
  DeviceBuffer empty(1, sizeof(int32_t));
  MarginExtremeResult result{alloc_buffer(result_dtype, {static_cast<int32_t>(outputs)}, outputs), 0};
  zero_ints(empty.ptr(), 1);
  LaunchShape shape{0, static_cast<unsigned>(kBlock), 0};
  if (by_rows) {
    shape.grid = static_cast<unsigned>(ceil_div(outputs, lanes));
    shape.grid_y = static_cast<unsigned>(ceil_div(parts, kBlock / lanes));
    launch_shaped(rows_kernel, shape, x.data, partials.ptr(), result.values->data, empty.ptr(), w);
  } else {
    shape.grid = static_cast<unsigned>(ceil_div(outputs * parts, kBlock / lanes));
    launch_shaped(columns_kernel, shape, x.data, partials.ptr(), result.values->data, empty.ptr(), w);
  }
  if (parts > 1) {
    const LaunchShape finish{static_cast<unsigned>(ceil_div(outputs, kBlock / static_cast<uint64_t>(w.finish_lanes))),
                             static_cast<unsigned>(kBlock), 0};
    launch_shaped(finish_kernel, finish, partials.ptr(), result.values->data, empty.ptr(), w);
  }
  result.empty = download_values<int32_t>(empty.ptr(), 1, "cuMemcpyDtoH(margin empty count)")[0];
  return result;
}
