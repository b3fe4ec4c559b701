// crossprod/tcrossprod, scale, cov/cor and cbind/rbind of device matrices. Products are one
// gemm with a transpose flag, so no transposed copy is made; column statistics skip missing
// values by R's rules; bound matrices are copied block by block on the device.

#include <algorithm>
#include <utility>

#include "linalg/center_scale.h"
#include "linalg/column_sums.h"
#include "linalg/linalg.h"
#include "runtime/cublas_api.h"
#include "runtime/kernels.h"
#include "runtime/status.h"

namespace {

constexpr int kNoTranspose = 0;
constexpr int kTranspose = 1;
constexpr unsigned kColumnThreads = 256;  // the block size of the covariance finish and the copy
constexpr uint64_t kCopyChunkRows = 4 * kColumnThreads;  // QM_COPY_CHUNK_ROWS: rows a copy block takes

int leading(int32_t rows) { return rows > 1 ? rows : 1; }

// Sums of the centred columns' cross products: gram = t(work) work, p x p.
void centred_gram(CUdeviceptr work, int32_t n, int32_t p, CUdeviceptr gram) {
  const CublasApi& blas = cublas_api();
  const double one = 1.0;
  const double zero = 0.0;
  const cublasStatus_t status =
      blas.cublasDgemm_v2(blas.handle, kTranspose, kNoTranspose, p, p, n, &one,
                          reinterpret_cast<const double*>(static_cast<uintptr_t>(work)), leading(n),
                          reinterpret_cast<const double*>(static_cast<uintptr_t>(work)), leading(n), &zero,
                          reinterpret_cast<double*>(static_cast<uintptr_t>(gram)), leading(p));
  if (status != 0) raise_cublas(status, "cublasDgemm(covariance)");
}

}  // namespace

BufferOwner crossprod_tensors(const NativeBuffer& a, const NativeBuffer& b, bool transpose_left) {
  // t(A) B: A is k x m, B is k x n.  A t(B): A is m x k, B is n x k.
  const int m = transpose_left ? a.cols() : a.rows();
  const int k = transpose_left ? a.rows() : a.cols();
  const int n = transpose_left ? b.cols() : b.rows();
  const int transa = transpose_left ? kTranspose : kNoTranspose;
  const int transb = transpose_left ? kNoTranspose : kTranspose;
  const int lda = leading(a.rows());
  const int ldb = leading(b.rows());
  BufferOwner result = alloc_buffer(a.dtype, {m, n}, static_cast<uint64_t>(m) * static_cast<uint64_t>(n));
  const CublasApi& blas = cublas_api();
  if (a.dtype == DType::Float64) {
    const double one = 1.0;
    const double zero = 0.0;
    const cublasStatus_t status = blas.cublasDgemm_v2(blas.handle, transa, transb, m, n, k, &one, a.as<double>(), lda,
                                                      b.as<double>(), ldb, &zero, result->as<double>(), leading(m));
    if (status != 0) raise_cublas(status, "cublasDgemm(crossprod)");
  } else {
    const float one = 1.0f;
    const float zero = 0.0f;
    const cublasStatus_t status = blas.cublasSgemm_v2(blas.handle, transa, transb, m, n, k, &one, a.as<float>(), lda,
                                                      b.as<float>(), ldb, &zero, result->as<float>(), leading(m));
    if (status != 0) raise_cublas(status, "cublasSgemm(crossprod)");
  }
  return result;
}

ScaleResult scale_tensor(const NativeBuffer& x, ColumnSetting center_setting, const std::vector<double>& center_values,
                         ColumnSetting scale_setting, const std::vector<double>& scale_values) {
  const int32_t n = x.rows();
  const int32_t p = x.cols();
  const uint64_t p64 = static_cast<uint64_t>(p);
  const auto moments = resolve(kernels::column_moments_f64);
  const ColumnPartials partials = resolve_column_partials(DType::Float64);
  const auto fill = resolve(kernels::fill_f64);
  const auto center_scale = resolve(kernels::center_scale_f64);
  ScaleResult result;

  DeviceBuffer center(p64, sizeof(double));
  if (center_setting == ColumnSetting::Given) {
    upload_bytes(center.ptr(), center_values.data(), p64 * sizeof(double), "cuMemcpyHtoD(scale center)");
  } else if (center_setting == ColumnSetting::Computed) {
    const ColumnTotals sums = column_sums(partials, x.data, n, p, ColumnSum::PresentValues);
    launch(moments, p64, sums.sums->ptr(), sums.counts->ptr(), center.ptr(), CUdeviceptr{0}, p, 0);
  } else {
    launch(fill, p64, center.ptr(), 0.0, p64);
  }

  DeviceBuffer scale(p64, sizeof(double));
  if (scale_setting == ColumnSetting::Given) {
    upload_bytes(scale.ptr(), scale_values.data(), p64 * sizeof(double), "cuMemcpyHtoD(scale scale)");
  } else if (scale_setting == ColumnSetting::Computed) {
    const ColumnTotals squares = column_sums(partials, x.data, n, p, ColumnSum::PresentSquares, center.ptr());
    launch(moments, p64, squares.sums->ptr(), squares.counts->ptr(), scale.ptr(), CUdeviceptr{0}, p, 1);
  } else {
    launch(fill, p64, scale.ptr(), 1.0, p64);
  }

  const uint64_t count = static_cast<uint64_t>(n) * p64;
  result.values = alloc_buffer(DType::Float64, {n, p}, count);
  launch_center_scale(center_scale, x.data, result.values->data, center.ptr(), scale.ptr(), n, p);
  if (center_setting == ColumnSetting::Computed) {
    result.center = download_doubles(center.ptr(), p64, "cuMemcpyDtoH(scale center)");
  }
  if (scale_setting == ColumnSetting::Computed) {
    result.scale = download_doubles(scale.ptr(), p64, "cuMemcpyDtoH(scale scale)");
  }
  return result;
}

CovarianceResult covariance_tensor(const NativeBuffer& x, bool correlation) {
  const int32_t n = x.rows();
  const int32_t p = x.cols();
  const uint64_t p64 = static_cast<uint64_t>(p);
  const uint64_t count = static_cast<uint64_t>(n) * p64;
  const auto moments = resolve(kernels::column_moments_f64);
  const ColumnPartials partials = resolve_column_partials(DType::Float64);
  const auto fill = resolve(kernels::fill_f64);
  const auto center_scale = resolve(kernels::center_scale_f64);
  const auto finish = resolve(kernels::covariance_finish_f64);
  const LaunchShape per_column{static_cast<unsigned>(p), kColumnThreads, 0};

  DeviceBuffer means(p64, sizeof(double));
  DeviceBuffer counts(p64, sizeof(int32_t));
  DeviceBuffer ones(p64, sizeof(double));
  DeviceBuffer work(count, sizeof(double));
  DeviceBuffer gram(p64 * p64, sizeof(double));
  DeviceBuffer column_flags(p64, sizeof(int32_t));
  // Means over the values present: a column with missing values ends up NA anyway, and the
  // other columns' entries must not pick up its NaN.
  {
    const ColumnTotals sums = column_sums(partials, x.data, n, p, ColumnSum::PresentValues);
    launch(moments, p64, sums.sums->ptr(), sums.counts->ptr(), means.ptr(), counts.ptr(), p, 0);
  }
  launch(fill, p64, ones.ptr(), 1.0, p64);
  launch_center_scale(center_scale, x.data, work.ptr(), means.ptr(), ones.ptr(), n, p);
  centred_gram(work.ptr(), n, p, gram.ptr());

  CovarianceResult result;
  result.values = alloc_buffer(DType::Float64, {p, p}, p64 * p64);
  launch_shaped(finish, per_column, gram.ptr(), counts.ptr(), result.values->data, column_flags.ptr(), n, p,
                correlation ? 1 : 0);
  // R warns when a pair of complete columns meets a zero standard deviation.
  const std::vector<int32_t> flags = download_values<int32_t>(column_flags.ptr(), p64, "cuMemcpyDtoH(covariance column flags)");
  int32_t complete = 0;
  bool constant = false;
  for (int32_t flag : flags) {
    complete += flag != 0 ? 1 : 0;
    constant = constant || flag == 2;
  }
  result.zero_sd = correlation && constant && complete >= 2;
  return result;
}

BufferOwner bind_tensors(const std::vector<const NativeBuffer*>& parts, bool by_columns) {
  const DType dtype = parts.front()->dtype;
  const bool wide = dtype == DType::Float64;
  const auto copy64 = resolve(kernels::copy_block_b64);
  const auto copy32 = resolve(kernels::copy_block_b32);
  int32_t rows = 0;
  int32_t cols = 0;
  for (const NativeBuffer* part : parts) {
    if (by_columns) {
      rows = part->rows();
      cols += part->cols();
    } else {
      rows += part->rows();
      cols = part->cols();
    }
  }
  BufferOwner result = alloc_buffer(dtype, {rows, cols}, static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols));
  int32_t offset = 0;
  for (const NativeBuffer* part : parts) {
    const int32_t part_rows = part->rows();
    const int32_t part_cols = part->cols();
    const int32_t row_offset = by_columns ? 0 : offset;
    const int32_t col_offset = by_columns ? offset : 0;
    if (by_columns && part_rows > 0 && part_cols > 0) {
      // Column-major parts side by side: each is one run of the result, copied as it is
      // (a device-to-device copy runs at the memory's speed, a kernel need not).
      const uint64_t value_bytes = wide ? sizeof(double) : sizeof(int32_t);
      const uint64_t before = static_cast<uint64_t>(offset) * static_cast<uint64_t>(rows) * value_bytes;
      copy_device_bytes(result->data + before, part->data,
                        static_cast<uint64_t>(part_rows) * static_cast<uint64_t>(part_cols) * value_bytes,
                        "cuMemcpyDtoD(bind)");
    } else if (part_rows > 0 && part_cols > 0) {
      // Blocks of QM_COPY_CHUNK_ROWS rows (kernels/matrix_functions.cu) by columns, the
      // columns beyond the grid's height taken in turn.
      LaunchShape shape{static_cast<unsigned>((static_cast<uint64_t>(part_rows) + kCopyChunkRows - 1) / kCopyChunkRows),
                        kColumnThreads, 0};
      shape.grid_y = static_cast<unsigned>(std::min<int32_t>(part_cols, 65535));
      if (wide) {
        launch_shaped(copy64, shape, part->data, result->data, part_rows, part_cols, rows, row_offset, col_offset);
      } else {
        launch_shaped(copy32, shape, part->data, result->data, part_rows, part_cols, rows, row_offset, col_offset);
      }
    }
    offset += by_columns ? part_cols : part_rows;
  }
  return result;
}
