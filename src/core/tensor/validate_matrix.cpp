// Screening a matrix on the device: one kernel sets a device flag for a value that is not
// finite and marks the columns that vary, a second flags a column left unmarked as
// constant, and only the two flags (8 bytes) come back.

#include <algorithm>
#include <vector>

#include "launch_layout.h"
#include "memory/device_memory.h"
#include "runtime/kernels.h"
#include "tensor/finite_check.h"
#include "tensor/tensor_ops.h"

namespace {
// Bytes each thread of the screening kernel loads in one round (kernels/validate_matrix.cu).
constexpr int kScreenBytes = 64;
constexpr uint64_t kMostGridRows = 65535;
}  // namespace

MatrixScreen screen_matrix(CUdeviceptr data, DType dtype, int32_t rows, int32_t cols, bool check_constant) {
  const uint64_t cols64 = static_cast<uint64_t>(cols);
  // The two flags, then one varying mark per column when constant columns are looked for.
  DeviceBuffer words(2 + (check_constant ? cols64 : 0), sizeof(int32_t));
  zero_ints(words.ptr(), 2 + (check_constant ? cols64 : 0));
  const CUdeviceptr flags = words.ptr();
  const CUdeviceptr varies = words.ptr() + 2 * sizeof(int32_t);
  const auto kernel = resolve(kernels::for_dtype(dtype, kernels::validate_matrix_f64, kernels::validate_matrix_f32,
                                                 kernels::validate_matrix_i32));
  const auto constant = resolve(kernels::validate_constant);
  if (rows > 0 && cols > 0) {
    const int value_bytes = dtype == DType::Float64 ? 8 : 4;
    const int parts = qm_column_parts(rows, cols, kScreenBytes / value_bytes);
    const int lanes = qm_part_lanes(parts);
    const uint64_t per_block = static_cast<uint64_t>(QM_LAYOUT_THREADS / lanes);
    LaunchShape shape{static_cast<unsigned>((static_cast<uint64_t>(parts) + lanes - 1) / lanes), QM_LAYOUT_THREADS, 0};
    shape.grid_y = static_cast<unsigned>(std::min(kMostGridRows, (cols64 + per_block - 1) / per_block));
    launch_shaped(kernel, shape, data, flags, varies, rows, cols, parts, check_constant ? 1 : 0);
  }
  // A column of no rows has no spread either.
  if (check_constant) launch(constant, cols64, varies, flags, cols);
  const std::vector<int32_t> found = download_values<int32_t>(flags, 2, "cuMemcpyDtoH(matrix validation flags)");
  return {found[0] == 0, found[1] != 0};
}

bool device_matrix_is_finite(CUdeviceptr matrix, int32_t rows, int32_t cols) {
  return screen_matrix(matrix, DType::Float64, rows, cols, false).finite;
}
