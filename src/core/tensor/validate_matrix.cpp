// Screening a matrix on the device: one kernel sets two device flags (a value that is not
// finite, a constant column), and only those 8 bytes come back.

#include <algorithm>
#include <vector>

#include "launch_layout.h"
#include "memory/device_memory.h"
#include "runtime/kernels.h"
#include "tensor/finite_check.h"
#include "tensor/tensor_ops.h"

namespace {

// Enough blocks for two waves of a large GPU (108 multiprocessors, 8 blocks of 256 threads
// each) and then some; a chunk is at least this many rows, so each thread still has a few
// loads to keep in flight.
constexpr uint64_t kTargetBlocks = 4096;
constexpr uint64_t kLeastChunkRows = 1024;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

MatrixScreen screen_matrix(CUdeviceptr data, DType dtype, int32_t rows, int32_t cols, bool check_constant) {
  DeviceBuffer flags(2, sizeof(int32_t));
  zero_ints(flags.ptr(), 2);
  const auto kernel = resolve(kernels::for_dtype(dtype, kernels::validate_matrix_f64, kernels::validate_matrix_f32,
                                                 kernels::validate_matrix_i32));
  const auto constant_kernel = resolve(kernels::validate_constant_i32);
  if (cols > 0) {
    // Each column in chunks of rows (blockIdx.y), few enough that a short matrix is one
    // chunk, many enough that a tall one with few columns fills the GPU.
    const uint64_t n_rows = static_cast<uint64_t>(rows);
    const uint64_t whole_column_blocks =
        ceil_div(static_cast<uint64_t>(cols), static_cast<uint64_t>(qm_columns_per_block(rows)));
    uint64_t chunks = std::max<uint64_t>(1, ceil_div(kTargetBlocks, whole_column_blocks));
    chunks = std::min(chunks, std::max<uint64_t>(1, ceil_div(n_rows, kLeastChunkRows)));
    chunks = std::min<uint64_t>(chunks, 65535);
    const uint64_t chunk_rows = std::max<uint64_t>(1, ceil_div(n_rows, chunks));
    chunks = std::max<uint64_t>(1, ceil_div(n_rows, chunk_rows));
    const uint64_t per_block = static_cast<uint64_t>(qm_columns_per_block(static_cast<int>(chunk_rows)));
    LaunchShape shape = shape_over(ceil_div(static_cast<uint64_t>(cols), per_block) * QM_LAYOUT_THREADS);
    shape.grid_y = static_cast<unsigned>(chunks);
    DeviceBuffer differs(check_constant ? static_cast<uint64_t>(cols) : 0, sizeof(int32_t));
    if (check_constant) zero_ints(differs.ptr(), static_cast<uint64_t>(cols));
    launch_shaped(kernel, shape, data, flags.ptr(), differs.ptr(), rows, cols, static_cast<int32_t>(chunk_rows),
                  check_constant ? 1 : 0);
    if (check_constant) launch(constant_kernel, static_cast<uint64_t>(cols), differs.ptr(), flags.ptr(), cols);
  }
  const std::vector<int32_t> words = download_values<int32_t>(flags.ptr(), 2, "cuMemcpyDtoH(matrix validation flags)");
  return {words[0] == 0, words[1] != 0};
}

bool device_matrix_is_finite(CUdeviceptr matrix, int32_t rows, int32_t cols) {
  return screen_matrix(matrix, DType::Float64, rows, cols, false).finite;
}
