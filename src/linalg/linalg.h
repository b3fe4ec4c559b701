#pragma once

// Dense linear algebra shared between routines: the thin SVD core that both the SVD and
// the PCA routines run on the device.

#include <cstdint>

#include "memory/device_memory.h"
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
