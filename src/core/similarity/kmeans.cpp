// Lloyd's k-means on the device from centres R supplies. Distances to the centres come
// from the Gram core in blocks of rows; counting, summing and averaging are kernels. Per
// iteration only the centres' movement comes back to the host, for the convergence test.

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
#include "tensor/finite_check.h"

namespace {

struct KmeansProblem {
  CUdeviceptr x;
  int32_t n;
  int32_t d;
  int32_t k;
  int32_t block_rows;
  decltype(resolve(kernels::kmeans_assign_f64)) assign;
  InterruptCheck interrupted;
};

// Assigns every row of x to its nearest centre, block by block, writing 1-based cluster
// numbers and the distance to that centre.
void kmeans_assign_pass(const KmeansProblem& p, CUdeviceptr centres, CUdeviceptr assignments,
                        CUdeviceptr min_distances) {
  DeviceBuffer centre_norms = squared_row_norms(centres, p.k, p.d);
  for (int32_t start = 0; start < p.n; start += p.block_rows) {
    const int32_t count = std::min(p.block_rows, p.n - start);
    // The whole of x needs no copy.
    std::optional<DeviceBuffer> gathered;
    CUdeviceptr block = p.x;
    if (!(start == 0 && count == p.n)) {
      gathered.emplace(gather_row_block(p.x, p.n, p.d, start, count));
      block = gathered->ptr();
    }
    DeviceBuffer dist = gram_distance(block, count, centres, p.k, p.d, DistanceMetric::Euclidean, start, 0,
                                      centre_norms.ptr());
    const CUdeviceptr block_assignments = assignments + static_cast<uint64_t>(start) * sizeof(int32_t);
    const CUdeviceptr block_distances = min_distances + static_cast<uint64_t>(start) * sizeof(double);
    launch(p.assign, static_cast<uint64_t>(count), dist.ptr(), block_assignments, block_distances, count, p.k);
    p.interrupted();
    if (p.n - start <= p.block_rows) break;  // the next start would pass n (or overflow int32)
  }
}

// The largest movement; NaN when any coordinate moved by NaN, which never passes the
// tolerance test, and 0 for centres without coordinates.
double largest_movement(const std::vector<double>& movement) {
  double largest = 0.0;
  for (double m : movement) {
    if (std::isnan(m)) return m;
    if (m > largest) largest = m;
  }
  return largest;
}

}  // namespace

KmeansResult kmeans(const NativeBuffer& x, const NativeBuffer& initial, int max_iter, double tolerance,
                    int block_rows, InterruptCheck interrupted) {
  const int32_t d = x.cols();
  const int32_t n = x.rows();
  const int32_t k = initial.rows();
  const auto fill_f64 = resolve(kernels::fill_f64);
  const auto fill_i32 = resolve(kernels::fill_i32);
  const KmeansProblem problem{x.data, n, d, k, block_rows, resolve(kernels::kmeans_assign_f64), interrupted};
  resolve(kernels::gather_rows_f64);  // looked up again by each gather; fail early here
  const auto count_kernel = resolve(kernels::kmeans_count_i32);
  const auto accumulate = resolve(kernels::kmeans_accumulate_f64);
  const auto update = resolve(kernels::kmeans_update_f64);
  if (!device_matrix_is_finite(x.data, n, d)) {
    throw CoreError("Native CUDA k-means data contain infinite or missing values.");
  }
  if (!device_matrix_is_finite(initial.data, k, d)) {
    throw CoreError("Native CUDA k-means centers contain infinite or missing values.");
  }

  const uint64_t centre_values = static_cast<uint64_t>(k) * static_cast<uint64_t>(d);
  std::optional<DeviceBuffer> centres;
  centres.emplace(copy_buffer(initial.data, centre_values, sizeof(double), "cuMemcpyDtoD(k-means initial centers)"));
  DeviceBuffer sums(centre_values, sizeof(double));
  DeviceBuffer counts(static_cast<uint64_t>(k), sizeof(int32_t));
  DeviceBuffer assignments(static_cast<uint64_t>(n), sizeof(int32_t));
  DeviceBuffer min_distances(static_cast<uint64_t>(n), sizeof(double));
  DeviceBuffer movement(centre_values, sizeof(double));

  kmeans_assign_pass(problem, centres->ptr(), assignments.ptr(), min_distances.ptr());

  // Blocks of rows (and, with many clusters, tiles of coordinates that add up in shared
  // memory; launch_layout.h).
  const uint64_t rows = static_cast<uint64_t>(n);
  const LaunchShape count_shape = shape_over((rows + QM_KMEANS_COUNT_ROWS - 1) / QM_KMEANS_COUNT_ROWS * QM_LAYOUT_THREADS);
  LaunchShape accumulate_shape{0, QM_LAYOUT_THREADS, 0};
  if (centre_values > 0 && k <= QM_KMEANS_REGISTER_CLUSTERS) {
    // Sums in registers: a block per coordinate and run of rows, no shared memory.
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
    const double largest = largest_movement(
        download_doubles(movement.ptr(), centre_values, "cuMemcpyDtoH(k-means movement)"));
    centres.reset();
    centres.emplace(std::move(next));

    kmeans_assign_pass(problem, centres->ptr(), assignments.ptr(), min_distances.ptr());
    interrupted();
    if (largest <= tolerance) {
      result.iterations = iteration;
      result.converged = true;
      break;
    }
  }

  result.centers = download_doubles(centres->ptr(), centre_values, "cuMemcpyDtoH(k-means centers)");
  const std::vector<double> distances =
      download_doubles(min_distances.ptr(), static_cast<uint64_t>(n), "cuMemcpyDtoH(k-means minimum distance)");
  result.cluster = download_values<int32_t>(assignments.ptr(), static_cast<uint64_t>(n), "cuMemcpyDtoH(k-means assignments)");
  result.withinss.assign(static_cast<size_t>(k), 0.0);
  for (int32_t i = 0; i < n; ++i) {
    // The assignment kernel writes 1..k; the bound check keeps a faulty device from
    // writing outside the host vector.
    const int32_t c = result.cluster[i];
    if (c >= 1 && c <= k) result.withinss[c - 1] += distances[i] * distances[i];
  }

  return result;
}
