// Distances between the rows of float32 device matrices: one cuBLAS Sgemm for the inner
// products (the O(rows_x rows_y cols) work, at the float32 rate), then one element-wise
// kernel that forms the distances from double norms. The float64 core (gram_distance.cpp)
// is untouched; this is its float32 twin.

#include <optional>
#include <utility>

#include "launch_layout.h"
#include "runtime/cublas_api.h"
#include "runtime/kernel_module.h"
#include "runtime/kernels.h"
#include "runtime/status.h"
#include "similarity/similarity.h"

namespace {

const float* as_floats(CUdeviceptr ptr) { return reinterpret_cast<const float*>(static_cast<uintptr_t>(ptr)); }

}  // namespace

DeviceBuffer squared_row_norms_f32(CUdeviceptr x, int32_t rows, int32_t cols) {
  const auto kernel = resolve(kernels::row_norms_squared_f32);
  DeviceBuffer norms(static_cast<uint64_t>(rows), sizeof(double));
  launch(kernel, static_cast<uint64_t>(rows), x, norms.ptr(), rows, cols);
  return norms;
}

DeviceBuffer gather_row_block_f32(CUdeviceptr source, int32_t rows, int32_t cols, int32_t start, int32_t count) {
  const auto kernel = resolve(kernels::gather_rows_f32);
  const uint64_t n = static_cast<uint64_t>(count) * static_cast<uint64_t>(cols);
  DeviceBuffer block(n, sizeof(float));
  launch(kernel, n, source, block.ptr(), rows, cols, start, count);
  return block;
}

DeviceBuffer gram_distance_f32(CUdeviceptr x, int32_t rows_x, CUdeviceptr y, int32_t rows_y, int32_t cols,
                               DistanceMetric metric, int32_t row_offset, int32_t self, CUdeviceptr y_sqnorms,
                               DType result_type) {
  const auto to_float = resolve(kernels::distance_from_gram_f32);
  const auto to_double = resolve(kernels::distance_from_gram_f32_to_f64);
  // Declared before the Gram matrix, so the norms are freed after it, X's last.
  std::optional<DeviceBuffer> x_norms;
  std::optional<DeviceBuffer> y_norms;
  CUdeviceptr x_sqnorms = 0;
  if (metric == DistanceMetric::Euclidean) {
    x_norms.emplace(squared_row_norms_f32(x, rows_x, cols));
    x_sqnorms = x_norms->ptr();
    if (y_sqnorms == 0) {
      y_norms.emplace(squared_row_norms_f32(y, rows_y, cols));
      y_sqnorms = y_norms->ptr();
    }
  }

  const uint64_t n = static_cast<uint64_t>(rows_x) * static_cast<uint64_t>(rows_y);
  DeviceBuffer gram(n, sizeof(float));
  const float one = 1.0f;
  const float zero = 0.0f;
  const CublasApi& blas = cublas_api();
  const cublasStatus_t status = blas.cublasSgemm_v2(blas.handle, 0, 1, rows_x, rows_y, cols, &one, as_floats(x),
                                                    rows_x, as_floats(y), rows_y, &zero, gram.as<float>(), rows_x);
  if (status != 0) raise_cublas(status, "cublasSgemm(distance)");

  const bool doubles = result_type == DType::Float64;
  DeviceBuffer result(n, doubles ? sizeof(double) : sizeof(float));
  if (n > 0) {
    // One block per tile of the result (launch_layout.h), as the float64 kernel.
    const uint64_t tile_rows = static_cast<uint64_t>(qm_gram_tile_rows(rows_x));
    const uint64_t tiles = (static_cast<uint64_t>(rows_x) + tile_rows - 1) / tile_rows *
                           ((static_cast<uint64_t>(rows_y) + QM_GRAM_TILE_COLS - 1) / QM_GRAM_TILE_COLS);
    const LaunchShape shape = shape_over(tiles * QM_LAYOUT_THREADS);
    if (doubles) {
      launch_shaped(to_double, shape, gram.ptr(), x, y, x_sqnorms, y_sqnorms, result.ptr(), rows_x, rows_y, cols,
                    static_cast<int32_t>(metric), row_offset, self);
    } else {
      launch_shaped(to_float, shape, gram.ptr(), x, y, x_sqnorms, y_sqnorms, result.ptr(), rows_x, rows_y, cols,
                    static_cast<int32_t>(metric), row_offset, self);
    }
  }
  return result;
}

BufferOwner distance_matrix_f32(const NativeBuffer& x, const NativeBuffer& y, DistanceMetric metric, int32_t self) {
  const int32_t rows_x = x.rows();
  const int32_t rows_y = y.rows();
  DeviceBuffer distances =
      gram_distance_f32(x.data, rows_x, y.data, rows_y, x.cols(), metric, 0, self, 0, DType::Float32);
  const uint64_t count = static_cast<uint64_t>(rows_x) * static_cast<uint64_t>(rows_y);
  return make_buffer(std::move(distances), count, DType::Float32, {rows_x, rows_y});
}
