// The SVD core on cuSOLVER's gesvd. gesvd wants m >= n, so the matrix it sees is always the
// tall one of A and t(A); a wide A is decomposed as t(A) = U diag(S) VT, which makes
// t(VT) A's left vectors and U its right ones.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/bring_up.h"
#include "runtime/device_wait.h"
#include "runtime/interrupt.h"
#include "linalg/linalg.h"
#include "runtime/cusolver_api.h"
#include "runtime/driver_api.h"
#include "runtime/kernel_module.h"
#include "runtime/kernels.h"
#include "runtime/status.h"

namespace {

using TransposeKernel = decltype(resolve(kernels::transpose_f64));

// target (cols x rows) = t(source (rows x cols)).
void transpose_into(const TransposeKernel& kernel, CUdeviceptr source, CUdeviceptr target, int32_t rows,
                    int32_t cols) {
  launch(kernel, static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols), source, target, rows, cols);
}

// `owned`, when given, holds the matrix and may be overwritten and freed: it then becomes
// gesvd's work matrix (a wide one is transposed into a new block, and freed once copied).
SvdResult decompose(CUdeviceptr matrix, DeviceBuffer* owned, int32_t rows, int32_t cols) {
  bring_up({Layer::Solver, Layer::Kernels});
  const TransposeKernel transpose = resolve(kernels::transpose_f64);

  const bool wide = rows < cols;
  const int32_t m = std::max(rows, cols);
  const int32_t k = std::min(rows, cols);
  const uint64_t m64 = static_cast<uint64_t>(m);
  const uint64_t k64 = static_cast<uint64_t>(k);
  const uint64_t values_in_a = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);

  // gesvd overwrites its input, and a caller's matrix must stay as it was.
  std::optional<DeviceBuffer> work;
  if (wide) {
    work.emplace(values_in_a, sizeof(double));
    transpose_into(transpose, matrix, work->ptr(), rows, cols);
    if (owned != nullptr) {
      DeviceBuffer freed(std::move(*owned));
    }
  } else if (owned != nullptr) {
    work.emplace(std::move(*owned));
  } else {
    work.emplace(values_in_a, sizeof(double));
    throw_cuda(cuda_driver().cuMemcpyDtoD_v2(work->ptr(), matrix, 8 * values_in_a), "cuMemcpyDtoD");
  }

  check_routine_interrupt();

  CusolverApi& solver = cusolver_api();
  int lwork = 0;
  throw_cusolver(solver.cusolverDnDgesvd_bufferSize(solver.handle, m, k, &lwork), "cusolverDnDgesvd_bufferSize");
  if (lwork < 1) throw std::runtime_error("cuSOLVER returned an invalid SVD workspace.");

  DeviceBuffer s(k64, sizeof(double));
  DeviceBuffer u(m64 * k64, sizeof(double));
  DeviceBuffer vt(k64 * k64, sizeof(double));
  {
    // gesvd's own workspace and the overwritten matrix go before the transposed vectors
    // are made.
    DeviceBuffer workspace(static_cast<uint64_t>(lwork), sizeof(double));
    DeviceBuffer rwork(static_cast<uint64_t>(std::max(k, 2) - 1), sizeof(double));
    DeviceBuffer info(1, sizeof(int32_t));

    throw_cusolver(solver.cusolverDnDgesvd(solver.handle, 'S', 'S', m, k, work->as<double>(), m, s.as<double>(),
                                           u.as<double>(), m, vt.as<double>(), k, workspace.as<double>(), lwork,
                                           rwork.as<double>(), info.as<int>()),
                   "cusolverDnDgesvd");

    // The copy waits for the decomposition; devInfo is the only word gesvd reports through.
    // The wait before it is where the user can interrupt a long decomposition.
    await_device();
    int info_value = 0;
    throw_cuda(cuda_driver().cuMemcpyDtoH_v2(&info_value, info.ptr(), sizeof info_value),
               "cuMemcpyDtoH(SVD info)");
    if (info_value != 0) {
      throw std::runtime_error("cuSOLVER SVD failed to converge (info=" + std::to_string(info_value) + ").");
    }
    work.reset();
  }

  // t(VT) holds the vectors of the short side: k x k, which is rows x k or cols x k.
  DeviceBuffer v(k64 * k64, sizeof(double));
  transpose_into(transpose, vt.ptr(), v.ptr(), k, k);

  if (wide) return SvdResult{k, std::move(s), std::move(v), std::move(u)};
  return SvdResult{k, std::move(s), std::move(u), std::move(v)};
}

}  // namespace

SvdResult device_svd(CUdeviceptr matrix, int32_t rows, int32_t cols) { return decompose(matrix, nullptr, rows, cols); }

SvdResult device_svd_consuming(DeviceBuffer&& matrix, int32_t rows, int32_t cols) {
  return decompose(matrix.ptr(), &matrix, rows, cols);
}
