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

// The selection half of knn_block: the k nearest entries of each row of a count x n block
// of double distances (row i is row start + i of the reference, excluded as its own
// neighbour), downloaded as knn_block returns them.
KnnBlock select_nearest(CUdeviceptr distances, int32_t count, int32_t n, int32_t k, int32_t start);

// Float32 twins of the distance core (gram_distance_f32.cpp): squared norms accumulated and
// returned in double, a float32 row block, and distances from one cuBLAS Sgemm stored as
// float32 or, for the selections, as doubles (result_type).
DeviceBuffer squared_row_norms_f32(CUdeviceptr x, int32_t rows, int32_t cols);
DeviceBuffer gather_row_block_f32(CUdeviceptr source, int32_t rows, int32_t cols, int32_t start, int32_t count);
DeviceBuffer gram_distance_f32(CUdeviceptr x, int32_t rows_x, CUdeviceptr y, int32_t rows_y, int32_t cols,
                               DistanceMetric metric, int32_t row_offset, int32_t self, CUdeviceptr y_sqnorms,
                               DType result_type);
BufferOwner distance_matrix_f32(const NativeBuffer& x, const NativeBuffer& y, DistanceMetric metric, int32_t self);
// kNN of a float32 matrix: distances from the float32 product, selected as in knn_block.
// reference_norms are doubles (squared_row_norms_f32).
KnnBlock knn_block_f32(const NativeBuffer& x, CUdeviceptr reference_norms, int32_t start, int32_t count, int32_t k,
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
// The same for a float32 x (the initial centres are float64): distances from float32
// products against the centres rounded to float32, centroid sums in double. The centres
// returned are the float32 ones the last assignment used.
KmeansResult kmeans_f32(const NativeBuffer& x, const NativeBuffer& initial, int max_iter, double tolerance,
                        int block_rows, InterruptCheck interrupted);

// The CPU stable top-k of a host nrow x ncol distance matrix (column-major): the k smallest
// entries of every row other than its own column own[row] (1-based), ascending, ties by the
// lower column. check_topk_rows refuses own columns outside the matrix (or NaN values, which
// take precedence); stable_topk writes nrow x k 1-based columns and values, and refuses NaN.
void check_topk_rows(const double* values, int nrow, int ncol, const int* own);
void stable_topk(const double* values, int nrow, int ncol, const int* own, int k, int* index_out,
                 double* distance_out, InterruptCheck poll);
