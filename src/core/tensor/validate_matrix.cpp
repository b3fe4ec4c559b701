// Screening a matrix on the device: one kernel sets two device flags (a value that is not
// finite, a constant column), and only those 8 bytes come back.

#include <vector>

#include "launch_layout.h"
#include "memory/device_memory.h"
#include "runtime/kernels.h"
#include "tensor/finite_check.h"
#include "tensor/tensor_ops.h"

MatrixScreen screen_matrix(CUdeviceptr data, DType dtype, int32_t rows, int32_t cols, bool check_constant) {
  DeviceBuffer flags(2, sizeof(int32_t));
  zero_ints(flags.ptr(), 2);
  // Blocks of QM_LAYOUT_THREADS threads, several columns to a block when they are short.
  const uint64_t per_block = static_cast<uint64_t>(qm_columns_per_block(rows));
  const uint64_t blocks = (static_cast<uint64_t>(cols) + per_block - 1) / per_block;
  const auto kernel = resolve(kernels::for_dtype(dtype, kernels::validate_matrix_f64, kernels::validate_matrix_f32,
                                                 kernels::validate_matrix_i32));
  if (blocks > 0) {
    launch_shaped(kernel, shape_over(blocks * QM_LAYOUT_THREADS), data, flags.ptr(), rows, cols,
                  check_constant ? 1 : 0);
  }
  const std::vector<int32_t> words = download_values<int32_t>(flags.ptr(), 2, "cuMemcpyDtoH(matrix validation flags)");
  return {words[0] == 0, words[1] != 0};
}

bool device_matrix_is_finite(CUdeviceptr matrix, int32_t rows, int32_t cols) {
  return screen_matrix(matrix, DType::Float64, rows, cols, false).finite;
}
