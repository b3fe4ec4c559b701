// Every pairwise distance of the library goes through here: one cuBLAS product for all the
// inner products, then one element-wise kernel that turns them into distances.

#include <optional>
#include <utility>

#include "launch_layout.h"
#include "runtime/cublas_api.h"
#include "runtime/kernel_module.h"
#include "runtime/kernels.h"
#include "runtime/status.h"
#include "similarity/similarity.h"

namespace {

const double* as_doubles(CUdeviceptr ptr) { return reinterpret_cast<const double*>(static_cast<uintptr_t>(ptr)); }

}  // namespace

DeviceBuffer gram_distance(CUdeviceptr x, int32_t rows_x, CUdeviceptr y, int32_t rows_y, int32_t cols,
                           DistanceMetric metric, int32_t row_offset, int32_t self, CUdeviceptr y_sqnorms,
                           GramStorage storage) {
  const auto kernel = resolve(kernels::distance_from_gram_f64);
  // Declared before the Gram matrix, so the norms are freed after it, X's last.
  std::optional<DeviceBuffer> x_norms;
  std::optional<DeviceBuffer> y_norms;
  CUdeviceptr x_sqnorms = 0;
  if (metric == DistanceMetric::Euclidean) {
    x_norms.emplace(squared_row_norms(x, rows_x, cols));
    x_sqnorms = x_norms->ptr();
    if (y_sqnorms == 0) {
      y_norms.emplace(squared_row_norms(y, rows_y, cols));
      y_sqnorms = y_norms->ptr();
    }
  }

  const uint64_t n = static_cast<uint64_t>(static_cast<int64_t>(rows_x)) * static_cast<uint64_t>(static_cast<int64_t>(rows_y));
  DeviceBuffer gram(n, sizeof(double));
  const double one = 1.0;
  const double zero = 0.0;
  const CublasApi& blas = cublas_api();
  const cublasStatus_t status =
      blas.cublasDgemm_v2(blas.handle, 0, 1, rows_x, rows_y, cols, &one, as_doubles(x), rows_x, as_doubles(y), rows_y,
                          &zero, gram.as<double>(), rows_x);
  if (status != 0) raise_cublas(status, "cublasDgemm(distance)");

  // Each entry of the result is computed from the same entry of the Gram matrix alone, read
  // by the thread that writes it, so the distances can take the Gram matrix's place.
  std::optional<DeviceBuffer> beside;
  if (storage == GramStorage::Beside) beside.emplace(n, sizeof(double));
  const CUdeviceptr out = beside ? beside->ptr() : gram.ptr();
  if (n > 0) {
    // One block per tile of the result (launch_layout.h).
    const uint64_t tile_rows = static_cast<uint64_t>(qm_gram_tile_rows(rows_x));
    const uint64_t tiles = (static_cast<uint64_t>(rows_x) + tile_rows - 1) / tile_rows *
                           ((static_cast<uint64_t>(rows_y) + QM_GRAM_TILE_COLS - 1) / QM_GRAM_TILE_COLS);
    launch_shaped(kernel, shape_over(tiles * QM_LAYOUT_THREADS), gram.ptr(), x, y, x_sqnorms, y_sqnorms, out,
                  rows_x, rows_y, cols, static_cast<int32_t>(metric), row_offset, self);
  }
  if (beside) return std::move(*beside);
  return gram;
}
