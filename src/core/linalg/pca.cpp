// Principal components of a float64 matrix (rows are observations): column centres and
// scales on the device, the standardised copy, its thin SVD, and the scores as one gemm.
// Signs are cuSOLVER's; the scores stay on the device as a new tensor as well.

#include <cmath>
#include <utility>

#include "launch_layout.h"
#include "linalg/center_scale.h"
#include "linalg/column_stats.h"
#include "linalg/linalg.h"
#include "memory/device_memory.h"
#include "runtime/bring_up.h"
#include "runtime/cublas_api.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"
#include "runtime/kernels.h"
#include "runtime/status.h"
#include "tensor/finite_check.h"

PcaResult principal_components(const NativeBuffer& matrix, int32_t q, bool center_flag, bool scale_flag) {
  const int32_t n = matrix.rows();
  const int32_t p = matrix.cols();
  PcaResult result;
  // cuBLAS is up whenever a tensor exists, but a missing handle would crash the scores
  // product, so it is brought up here if needed.
  bring_up({Layer::Solver, Layer::BlasAfterSolver, Layer::Kernels});
  (void)resolve(kernels::column_stats_f64);  // looked up first: a module without it is named so
  const auto center_scale = resolve(kernels::center_scale_f64);
  const ColumnStatsKernels stats = resolve_column_stats(DType::Float64);

  const uint64_t n64 = static_cast<uint64_t>(n);
  const uint64_t p64 = static_cast<uint64_t>(p);
  const uint64_t q64 = static_cast<uint64_t>(q);
  DeviceBuffer center(p64, sizeof(double));
  DeviceBuffer scale(p64, sizeof(double));
  DeviceBuffer work(n64 * p64, sizeof(double));

  const CUdeviceptr input = matrix.data;
  compute_column_stats(stats, input, center.ptr(), scale.ptr(), n, p, center_flag, scale_flag);

  result.center = download_doubles(center.ptr(), p64, "cuMemcpyDtoH(PCA center)");
  result.scale = download_doubles(scale.ptr(), p64, "cuMemcpyDtoH(PCA scale)");
  if (scale_flag) {
    for (double s : result.scale) {
      if (!std::isfinite(s) || s <= 0.0) throw CoreError("Cannot scale constant or non-finite features.");
    }
  } else if (!device_matrix_is_finite(input, n, p)) {
    // Scaling refuses non-finite input itself (its deviations are not finite); without it,
    // Inf, NaN and NA would pass into the SVD and come back as NA results.
    throw CoreError("Native CUDA PCA input contains infinite or missing values.");
  }

  check_routine_interrupt();
  launch_center_scale(center_scale, input, work.ptr(), center.ptr(), scale.ptr(), n, p);

  check_routine_interrupt();
  // The decomposition overwrites the standardised copy (instead of copying it first), and
  // the left vectors are not used: both are gone before the copy is made again, by the same
  // kernel from the same input and so to the same bits, for the scores. That keeps at most
  // two matrices of the input's size beside it, where there were four.
  SvdResult svd = device_svd_consuming(std::move(work), n, p);
  {
    DeviceBuffer unused_left(std::move(svd.left));
  }

  check_routine_interrupt();
  DeviceBuffer standardised(n64 * p64, sizeof(double));
  launch_center_scale(center_scale, input, standardised.ptr(), center.ptr(), scale.ptr(), n, p);
  DeviceBuffer scores(n64 * q64, sizeof(double));
  const CublasApi& blas = cublas_api();
  const double one = 1.0;
  const double zero = 0.0;
  const cublasStatus_t status = blas.cublasDgemm_v2(blas.handle, 0, 0, n, q, p, &one, standardised.as<double>(), n,
                                                    svd.right.as<double>(), p, &zero, scores.as<double>(), n);
  if (status != 0) raise_cublas(status, "cublasDgemm(PCA scores)");

  result.sdev = download_doubles(svd.values.ptr(), q64, "cuMemcpyDtoH(PCA singular values)");
  result.rotation = download_doubles(svd.right.ptr(), p64 * q64, "cuMemcpyDtoH(PCA rotation)");
  result.x = download_doubles(scores.ptr(), n64 * q64, "cuMemcpyDtoH(PCA scores)");
  const double root = std::sqrt(static_cast<double>(n) - 1.0);
  for (double& value : result.sdev) value /= root;

  result.scores = make_buffer(std::move(scores), n64 * q64, DType::Float64, {n, q});
  return result;
}
