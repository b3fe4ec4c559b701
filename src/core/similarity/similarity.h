#pragma once

// Similarity search and clustering: row norms, distances, kNN blocks, k-means, and the CPU
// stable top-k. Device results are counted buffers the caller owns; failures throw
// CoreError, and unwinding frees everything before the caller sees the error.

#include <cstdint>
#include <vector>

#include "distance_metric.h"
#include "memory/device_memory.h"
#include "memory/native_buffer.h"
#include "runtime/cuda_abi.h"
#include "runtime/interrupt.h"

enum class DistanceMetric : int32_t { Euclidean = QM_METRIC_EUCLIDEAN, Cosine = QM_METRIC_COSINE };

// rows doubles: the squared Euclidean norm of every row of a rows x cols column-major matrix.
DeviceBuffer squared_row_norms(CUdeviceptr x, int32_t rows, int32_t cols);

// Where gram_distance puts the distances: over the Gram matrix (one block of
// rows_x x rows_y doubles), or in a block of their own beside it, which is freed then. A
// caller that needs room for further work after the distances (the kNN selection's
// scratch) may take the second: the Gram matrix's block is free again by then.
enum class GramStorage { Over, Beside };

// rows_x x rows_y distances (column-major) between the rows of X and of Y through one
// cuBLAS product. With self = 1, row i of X is row row_offset + i of Y. y_sqnorms, when
// not 0, are the squared norms of Y's rows (Euclidean only), computed once by the caller.
DeviceBuffer gram_distance(CUdeviceptr x, int32_t rows_x, CUdeviceptr y, int32_t rows_y, int32_t cols,
                           DistanceMetric metric, int32_t row_offset, int32_t self, CUdeviceptr y_sqnorms,
                           GramStorage storage = GramStorage::Over);

// Rows start .. start + count - 1 of a rows x cols column-major matrix, copied into a
// count x cols matrix of their own.
DeviceBuffer gather_row_block(CUdeviceptr source, int32_t rows, int32_t cols, int32_t start, int32_t count);

// Rows normalised to unit Euclidean length, as a new tensor of the same shape.
BufferOwner normalized_rows(const NativeBuffer& matrix);

// The full rows(x) x rows(y) distance matrix as a new tensor; with self = 1, x and y are
// the same rows.
BufferOwner distance_matrix(const NativeBuffer& x, const NativeBuffer& y, DistanceMetric metric, int32_t self);

// Distances of rows start .. start + count - 1 of x to every row of `reference`
// (count x rows(reference), column-major). reference_norms as in gram_distance.
DeviceBuffer distance_block(const NativeBuffer& x, const NativeBuffer& reference, CUdeviceptr reference_norms,
                            int32_t start, int32_t count, DistanceMetric metric, int32_t self);

// The k nearest other rows of x for rows start .. start + count - 1, nearest first, ties
// to the lower row: 1-based row numbers and distances, count x k column-major.
struct KnnBlock {
  std::vector<int32_t> index;
  std::vector<double> distance;
};
KnnBlock knn_block(const NativeBuffer& x, CUdeviceptr reference_norms, int32_t start, int32_t count, int32_t k,
                   DistanceMetric metric);

// Lloyd's k-means of the rows of x from the given centres; `interrupted` runs once per
// pass and throws to stop.
struct KmeansResult {
  std::vector<int32_t> cluster;  // 1-based
  std::vector<double> centers;   // k x d, column-major
  std::vector<double> withinss;
  int iterations;
  bool converged;
};
KmeansResult kmeans(const NativeBuffer& x, const NativeBuffer& initial, int max_iter, double tolerance,
                    int block_rows, InterruptCheck interrupted);

// The CPU stable top-k of a host nrow x ncol distance matrix (column-major): the k smallest
// entries of every row other than its own column own[row] (1-based), ascending, ties by the
// lower column. check_topk_rows refuses own columns outside the matrix (or NaN values, which
// take precedence); stable_topk writes nrow x k 1-based columns and values, and refuses NaN.
void check_topk_rows(const double* values, int nrow, int ncol, const int* own);
void stable_topk(const double* values, int nrow, int ncol, const int* own, int k, int* index_out,
                 double* distance_out, InterruptCheck poll);
