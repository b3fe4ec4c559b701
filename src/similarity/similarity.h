#pragma once

// Device operations shared by the similarity routines (row norms, distances, kNN blocks,
// k-means). Each returns a counted device buffer that the caller owns; failures while
// buffers are held are exceptions, so unwinding frees everything before R sees the error.

#include <cstdint>

#include <Rinternals.h>

#include "distance_metric.h"
#include "memory/device_memory.h"
#include "runtime/cuda_abi.h"

enum class DistanceMetric : int32_t { Euclidean = QM_METRIC_EUCLIDEAN, Cosine = QM_METRIC_COSINE };

// rows doubles: the squared Euclidean norm of every row of a rows x cols column-major matrix.
DeviceBuffer squared_row_norms(CUdeviceptr x, int32_t rows, int32_t cols);

// rows_x x rows_y distances (column-major) between the rows of X and of Y through one
// cuBLAS product. With self = 1, row i of X is row row_offset + i of Y. y_sqnorms, when
// not 0, are the squared norms of Y's rows (Euclidean only), computed once by the caller.
DeviceBuffer gram_distance(CUdeviceptr x, int32_t rows_x, CUdeviceptr y, int32_t rows_y, int32_t cols,
                           DistanceMetric metric, int32_t row_offset, int32_t self, CUdeviceptr y_sqnorms);

// Rows start .. start + count - 1 of a rows x cols column-major matrix, copied into a
// count x cols matrix of their own.
DeviceBuffer gather_row_block(CUdeviceptr source, int32_t rows, int32_t cols, int32_t start, int32_t count);

// The metric named by the first element of a routine's metric argument where any text is
// allowed: exactly "cosine" selects Cosine; every other string, NA, an empty or non-character
// argument selects Euclidean.
DistanceMetric metric_from_first_string(SEXP metric);
