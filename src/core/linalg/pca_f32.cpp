// Principal components of a float32 matrix. The big work runs in float32: standardising
// the n x p matrix (statistics accumulated in double), its p x p cross-product t(Xs) Xs
// (one cuBLAS Sgemm) and the scores Xs V (a second Sgemm). The small p x p part is
// decomposed in float64 (the cross-product widened to double, then the float64 SVD core):
// its singular values are the squared singular values of Xs, its vectors the rotation.
// Forming the cross-product squares the condition number, so components whose variance is
// below about 1e-6 of the first are not resolved: documented with qm_prcomp().

#include <cmath>
#include <utility>

#include "launch_layout.h"
#include "linalg/column_stats.h"
#include "linalg/linalg.h"
#include "memory/device_memory.h"
#include "runtime/bring_up.h"
#include "runtime/cublas_api.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"
#include "runtime/kernels.h"
#include "runtime/status.h"
#include "tensor/tensor_ops.h"

PcaResult principal_components_f32(const NativeBuffer& matrix, int32_t q, bool center_flag, bool scale_flag) {
  const int32_t n = matrix.rows();
  const int32_t p = matrix.cols();
  PcaResult result;
  bring_up({Layer::Solver, Layer::BlasAfterSolver, Layer::Kernels});
  (void)resolve(kernels::column_stats_f32);  // looked up first, as for float64
  const auto center_scale = resolve(kernels::center_scale_f32);
  const ColumnStatsKernels stats = resolve_column_stats(DType::Float32);
  const auto widen = resolve(kernels::cast_f32_f64);
  const auto narrow = resolve(kernels::cast_f64_f32);

  const uint64_t n64 = static_cast<uint64_t>(n);
  const uint64_t p64 = static_cast<uint64_t>(p);
  const uint64_t q64 = static_cast<uint64_t>(q);
  DeviceBuffer center(p64, sizeof(double));
  DeviceBuffer scale(p64, sizeof(double));
  DeviceBuffer work(n64 * p64, sizeof(float));

  const CUdeviceptr input = matrix.data;
  compute_column_stats(stats, input, center.ptr(), scale.ptr(), n, p, center_flag, scale_flag);

  result.center = download_doubles(center.ptr(), p64, "cuMemcpyDtoH(PCA center)");
  result.scale = download_doubles(scale.ptr(), p64, "cuMemcpyDtoH(PCA scale)");
  if (scale_flag) {
    for (double s : result.scale) {
      if (!std::isfinite(s) || s <= 0.0) throw CoreError("Cannot scale constant or non-finite features.");
    }
  } else if (!screen_matrix(input, DType::Float32, n, p, false).finite) {
    throw CoreError("Native CUDA PCA input contains infinite or missing values.");
  }

  check_routine_interrupt();
  if (n64 * p64 > 0) {
    const uint64_t blocks_per_column = (n64 + QM_CENTER_SCALE_ROWS - 1) / QM_CENTER_SCALE_ROWS;
    launch_shaped(center_scale, shape_over(p64 * blocks_per_column * QM_LAYOUT_THREADS), input, work.ptr(),
                  center.ptr(), scale.ptr(), n, p);
  }

  check_routine_interrupt();
  const CublasApi& blas = cublas_api();
  const float one = 1.0f;
  const float zero = 0.0f;
  SvdResult svd = [&] {
    DeviceBuffer cross(p64 * p64, sizeof(float));
    const cublasStatus_t status = blas.cublasSgemm_v2(blas.handle, 1, 0, p, p, n, &one, work.as<float>(), n,
                                                      work.as<float>(), n, &zero, cross.as<float>(), p);
    if (status != 0) raise_cublas(status, "cublasSgemm(PCA cross-product)");
    DeviceBuffer wide(p64 * p64, sizeof(double));
    launch(widen, p64 * p64, cross.ptr(), wide.ptr(), p64 * p64);
    return device_svd(wide.ptr(), p, p);
  }();

  check_routine_interrupt();
  // The first q columns of the p x p right vectors, rounded to float32 for the product.
  DeviceBuffer rotation(p64 * q64, sizeof(float));
  launch(narrow, p64 * q64, svd.right.ptr(), rotation.ptr(), p64 * q64);
  DeviceBuffer scores(n64 * q64, sizeof(float));
  const cublasStatus_t status = blas.cublasSgemm_v2(blas.handle, 0, 0, n, q, p, &one, work.as<float>(), n,
                                                    rotation.as<float>(), p, &zero, scores.as<float>(), n);
  if (status != 0) raise_cublas(status, "cublasSgemm(PCA scores)");

  const std::vector<double> squares = download_doubles(svd.values.ptr(), q64, "cuMemcpyDtoH(PCA singular values)");
  const std::vector<float> rotation_values =
      download_values<float>(rotation.ptr(), p64 * q64, "cuMemcpyDtoH(PCA rotation)");
  const std::vector<float> score_values = download_values<float>(scores.ptr(), n64 * q64, "cuMemcpyDtoH(PCA scores)");
  result.rotation.assign(rotation_values.begin(), rotation_values.end());
  result.x.assign(score_values.begin(), score_values.end());
  const double divisor = static_cast<double>(n) - 1.0;
  for (double s : squares) result.sdev.push_back(std::sqrt(s / divisor));

  result.scores = make_buffer(std::move(scores), n64 * q64, DType::Float32, {n, q});
  return result;
}
