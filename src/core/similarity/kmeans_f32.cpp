// Lloyd's k-means of a float32 matrix. The float64 routine's steps (kmeans.cpp), with the
// work that grows with n x d x k in float32: each pass rounds the double centres to a
// float32 copy, and the distances to it come from one float32 product per block of rows
// (kept as doubles for the assignment). The centroid sums widen every value to double, and
// the centres, their movement and the convergence test stay in double, so converging
// needs no more than the assignments to stop changing.

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "launch_layout.h"
#include "memory/device_memory.h"
#include "memory/native_buffer.h"
#include "runtime/errors.h"
#include "runtime/kernels.h"
#include "similarity/similarity.h"
#include "tensor/tensor_ops.h"

namespace {

struct KmeansF32Problem {
  CUdeviceptr x;
  int32_t n;
  int32_t d;
  int32_t k;
  int32_t block_rows;
  decltype(resolve(kernels::kmeans_assign_f64)) assign;
  decltype(resolve(kernels::cast_f64_f32)) round_centres;
  InterruptCheck interrupted;
};

// Assigns every row to its nearest float32 centre, block by block; `rounded` receives the
// float32 centres used.
void assign_pass_f32(const KmeansF32Problem& p, CUdeviceptr centres, CUdeviceptr rounded, CUdeviceptr assignments,
                     CUdeviceptr min_distances) {
  const uint64_t centre_values = static_cast<uint64_t>(p.k) * static_cast<uint64_t>(p.d);
  launch(p.round_centres, centre_values, centres, rounded, centre_values);
  DeviceBuffer centre_norms = squared_row_norms_f32(rounded, p.k, p.d);
  for (int32_t start = 0; start < p.n; start += p.block_rows) {
    const int32_t count = std::min(p.block_rows, p.n - start);
    std::optional<DeviceBuffer> gathered;
    CUdeviceptr block = p.x;
    if (!(start == 0 && count == p.n)) {
      gathered.emplace(gather_row_block_f32(p.x, p.n, p.d, start, count));
      block = gathered->ptr();
    }
    DeviceBuffer dist = gram_distance_f32(block, count, rounded, p.k, p.d, DistanceMetric::Euclidean, start, 0,
                                          centre_norms.ptr(), DType::Float64);
    const CUdeviceptr block_assignments = assignments + static_cast<uint64_t>(start) * sizeof(int32_t);
    const CUdeviceptr block_distances = min_distances + static_cast<uint64_t>(start) * sizeof(double);
    launch(p.assign, static_cast<uint64_t>(count), dist.ptr(), block_assignments, block_distances, count, p.k);
    p.interrupted();
    if (p.n - start <= p.block_rows) break;  // the next start would pass n (or overflow int32)
  }
}

double largest_movement_of(const std::vector<double>& movement) {
  double largest = 0.0;
  for (double m : movement) {
    if (std::isnan(m)) return m;
    if (m > largest) largest = m;
  }
  return largest;
}

}  // namespace

KmeansResult kmeans_f32(const NativeBuffer& x, const NativeBuffer& initial, int max_iter, double tolerance,
                        int block_rows, InterruptCheck interrupted) {
  const int32_t d = x.cols();
  const int32_t n = x.rows();
  const int32_t k = initial.rows();
  const auto fill_f64 = resolve(kernels::fill_f64);
  const auto fill_i32 = resolve(kernels::fill_i32);
  const KmeansF32Problem problem{x.data, n, d, k, block_rows, resolve(kernels::kmeans_assign_f64),
                                 resolve(kernels::cast_f64_f32), interrupted};
  // Looked up again where they run; fail early here.
  resolve(kernels::gather_rows_f32);
  resolve(kernels::distance_from_gram_f32_to_f64);
  resolve(kernels::row_norms_squared_f32);
  const auto count_kernel = resolve(kernels::kmeans_count_i32);
  const auto accumulate = resolve(kernels::kmeans_accumulate_f32);
  const auto update = resolve(kernels::kmeans_update_f64);
  if (!screen_matrix(x.data, DType::Float32, n, d, false).finite) {
    throw CoreError("Native CUDA k-means data contain infinite or missing values.");
  }
  if (!screen_matrix(initial.data, DType::Float64, k, d, false).finite) {
    throw CoreError("Native CUDA k-means centers contain infinite or missing values.");
  }

  const uint64_t centre_values = static_cast<uint64_t>(k) * static_cast<uint64_t>(d);
  std::optional<DeviceBuffer> centres;
  centres.emplace(copy_buffer(initial.data, centre_values, sizeof(double), "cuMemcpyDtoD(k-means initial centers)"));
  DeviceBuffer rounded(centre_values, sizeof(float));
  DeviceBuffer sums(centre_values, sizeof(double));
  DeviceBuffer counts(static_cast<uint64_t>(k), sizeof(int32_t));
  DeviceBuffer assignments(static_cast<uint64_t>(n), sizeof(int32_t));
  DeviceBuffer min_distances(static_cast<uint64_t>(n), sizeof(double));
  DeviceBuffer movement(centre_values, sizeof(double));

  assign_pass_f32(problem, centres->ptr(), rounded.ptr(), assignments.ptr(), min_distances.ptr());

  // The float64 routine's geometry (launch_layout.h).
  const uint64_t rows = static_cast<uint64_t>(n);
  const LaunchShape count_shape = shape_over((rows + QM_KMEANS_COUNT_ROWS - 1) / QM_KMEANS_COUNT_ROWS * QM_LAYOUT_THREADS);
  LaunchShape accumulate_shape{0, QM_LAYOUT_THREADS, 0};
  if (centre_values > 0 && k <= QM_KMEANS_REGISTER_CLUSTERS) {
    const uint64_t chunks = (rows + QM_KMEANS_REGISTER_BLOCK_ROWS - 1) / QM_KMEANS_REGISTER_BLOCK_ROWS;
    accumulate_shape = shape_over(chunks * static_cast<uint64_t>(d) * QM_LAYOUT_THREADS);
  } else if (centre_values > 0) {
    const uint64_t tile = static_cast<uint64_t>(qm_kmeans_coordinate_tile(d, k));
    const uint64_t tiles = (static_cast<uint64_t>(d) + tile - 1) / tile;
    accumulate_shape = shape_over((rows + QM_KMEANS_BLOCK_ROWS - 1) / QM_KMEANS_BLOCK_ROWS * tiles * QM_LAYOUT_THREADS);
    if (k <= QM_KMEANS_SHARED_VALUES) accumulate_shape.shared_bytes = static_cast<unsigned>(k * tile * sizeof(double));
  }

  KmeansResult result;
  result.iterations = max_iter;
  result.converged = false;
  for (int iteration = 1; iteration <= max_iter; ++iteration) {
    launch(fill_f64, centre_values, sums.ptr(), 0.0, centre_values);
    launch(fill_i32, static_cast<uint64_t>(k), counts.ptr(), 0, static_cast<uint64_t>(k));
    launch_shaped(count_kernel, count_shape, assignments.ptr(), counts.ptr(), n);
    if (centre_values > 0) launch_shaped(accumulate, accumulate_shape, x.data, assignments.ptr(), sums.ptr(), n, d, k);

    DeviceBuffer next(centre_values, sizeof(double));
    launch(update, centre_values, centres->ptr(), sums.ptr(), counts.ptr(), next.ptr(), movement.ptr(), k, d);
    const double largest = largest_movement_of(
        download_doubles(movement.ptr(), centre_values, "cuMemcpyDtoH(k-means movement)"));
    centres.reset();
    centres.emplace(std::move(next));

    assign_pass_f32(problem, centres->ptr(), rounded.ptr(), assignments.ptr(), min_distances.ptr());
    interrupted();
    if (largest <= tolerance) {
      result.iterations = iteration;
      result.converged = true;
      break;
    }
  }

  const std::vector<float> centres_used =
      download_values<float>(rounded.ptr(), centre_values, "cuMemcpyDtoH(k-means centers)");
  result.centers.assign(centres_used.begin(), centres_used.end());
  const std::vector<double> distances =
      download_doubles(min_distances.ptr(), static_cast<uint64_t>(n), "cuMemcpyDtoH(k-means minimum distance)");
  result.cluster = download_values<int32_t>(assignments.ptr(), static_cast<uint64_t>(n), "cuMemcpyDtoH(k-means assignments)");
  result.withinss.assign(static_cast<size_t>(k), 0.0);
  for (int32_t i = 0; i < n; ++i) {
    // The bound check keeps a faulty device from writing outside the host vector.
    const int32_t c = result.cluster[i];
    if (c >= 1 && c <= k) result.withinss[c - 1] += distances[i] * distances[i];
  }
  return result;
}
