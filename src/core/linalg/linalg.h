#pragma once

// Dense linear algebra on the device: matrix products, the thin SVD core and PCA. Failures
// throw CoreError with the failing call's context; every temporary is freed first.

#include <cstdint>
#include <vector>

#include "memory/device_memory.h"
#include "memory/native_buffer.h"
#include "runtime/cuda_abi.h"

// A thin decomposition A = left * diag(values) * t(right) held on the device, k = min(rows,
// cols). Every buffer is counted and frees itself unless a caller moves it out.
struct SvdResult {
  int32_t k;
  DeviceBuffer values;  // k doubles, non-increasing
  DeviceBuffer left;    // rows x k, column-major, column j belongs to values[j]
  DeviceBuffer right;   // cols x k, column-major
};

// Decomposes the column-major float64 rows x cols matrix at `matrix` (both extents positive)
// with cuSOLVER's gesvd. gesvd takes only matrices with at least as many rows as columns,
// so a wide matrix is transposed first and the vector sets are swapped back. The input is
// never written. Failures throw with the failing call's context; every temporary is freed.
SvdResult device_svd(CUdeviceptr matrix, int32_t rows, int32_t cols);
// The same for a matrix the caller no longer needs: its block becomes gesvd's work matrix
// (or, for a wide one, is freed once transposed), saving a copy of the matrix. The caller must not
// use `matrix` again.
SvdResult device_svd_consuming(DeviceBuffer&& matrix, int32_t rows, int32_t cols);

// C = A B for two float64 or two float32 matrices of conformable shapes (cublasDgemm or
// cublasSgemm).
BufferOwner matmul_tensors(const NativeBuffer& a, const NativeBuffer& b);

// t(A) B (transpose_left) or A t(B) for two float64 or two float32 matrices of conformable
// shapes: one gemm with a transpose flag, no transposed copy.
BufferOwner crossprod_tensors(const NativeBuffer& a, const NativeBuffer& b, bool transpose_left);

// How scale() gets a column's centre or scale: not at all (0, or 1), from the data, or given.
enum class ColumnSetting { None, Computed, Given };
struct ScaleResult {
  BufferOwner values;
  std::vector<double> center;  // the computed centres and scales, empty when not computed
  std::vector<double> scale;
};
// scale() of a float64 n x p matrix: (x - center) / scale per column, with the centre the
// column mean and the scale the root mean square of the centred column (n - 1 divisor),
// both over the values that are not NA or NaN.
ScaleResult scale_tensor(const NativeBuffer& x, ColumnSetting center_setting, const std::vector<double>& center_values,
                         ColumnSetting scale_setting, const std::vector<double>& scale_values);

// cov() or cor() of a float64 n x p matrix (n >= 2) with use = "everything"; zero_sd tells
// that R would warn of a zero standard deviation (a constant column among two or more
// complete ones).
struct CovarianceResult {
  BufferOwner values;
  bool zero_sd = false;
};
CovarianceResult covariance_tensor(const NativeBuffer& x, bool correlation);

// The matrices `parts` (one dtype, at least one) side by side (by_columns) or stacked; the
// caller has checked that their rows (or columns) agree.
BufferOwner bind_tensors(const std::vector<const NativeBuffer*>& parts, bool by_columns);

// Throws at the first condition the TF32 product does not meet, in a fixed order:
// NVIDIA_TF32_OVERRIDE=0, no cublasGemmEx, no cuDeviceGetAttribute, compute capability 7 or
// below. The product then never falls back to float32 silently.
void require_tf32();
// C = A B for two float32 matrices on TF32 tensor cores.
BufferOwner matmul_tf32_tensors(const NativeBuffer& a, const NativeBuffer& b);

// The thin SVD of a float64 matrix on the host: all k singular values, the first nu left
// and nv right vectors (column-major). Refuses Inf, NaN and NA.
struct HostSvd {
  std::vector<double> d;
  std::vector<double> u;
  std::vector<double> v;
};
HostSvd svd_to_host(const NativeBuffer& matrix, int32_t nu, int32_t nv);

// The first q principal components of a float64 matrix (rows are observations), as
// prcomp gives them; the scores also as a new tensor.
struct PcaResult {
  std::vector<double> sdev;
  std::vector<double> rotation;
  std::vector<double> x;
  std::vector<double> center;
  std::vector<double> scale;
  BufferOwner scores;
};
PcaResult principal_components(const NativeBuffer& matrix, int32_t q, bool center, bool scale);
// The same for a float32 matrix: float32 products with double statistics, the p x p part in
// float64 (pca_f32.cpp); the scores tensor is float32, rotation and scores the float32
// values.
PcaResult principal_components_f32(const NativeBuffer& matrix, int32_t q, bool center, bool scale);
