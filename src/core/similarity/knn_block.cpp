// The k nearest other rows of a block of query rows, found on the device: the block's
// distances to every row, then a stable selection that keeps k per query row. Only the k
// indices and distances per row come back to the host.

#include <vector>

#include "kernel_params.h"
#include "memory/device_memory.h"
#include "runtime/kernels.h"
#include "similarity/similarity.h"

namespace {

// One block of threads serves QM_TOPK_TILE_ROWS query rows; each thread keeps a list of up
// to QM_TOPK_LIST_MAX candidates in shared memory, 12 bytes (a double and an int) an
// entry: 48 KiB for a list of 32. Larger k is selected in rounds of that many.
constexpr int32_t kCooperativeMaxK = QM_TOPK_LIST_MAX;
constexpr unsigned kCooperativeThreads = 128;
constexpr unsigned kSharedBytesPerNeighbour = kCooperativeThreads * (sizeof(double) + sizeof(int32_t));

LaunchShape topk_shape(int32_t count, int32_t list) {
  const unsigned tiles = (static_cast<unsigned>(count) + QM_TOPK_TILE_ROWS - 1) / QM_TOPK_TILE_ROWS;
  return LaunchShape{tiles, kCooperativeThreads, kSharedBytesPerNeighbour * static_cast<unsigned>(list)};
}

}  // namespace

KnnBlock knn_block(const NativeBuffer& x, CUdeviceptr reference_norms, int32_t start, int32_t count, int32_t k,
                   DistanceMetric metric) {
  const int32_t n = x.rows();
  const int32_t d = x.cols();
  KnnBlock result;
  DeviceBuffer block = gather_row_block(x.data, n, d, start, count);
  DeviceBuffer distances = gram_distance(block.ptr(), count, x.data, n, d, metric, start, 1, reference_norms);
  const uint64_t entries = static_cast<uint64_t>(count) * static_cast<uint64_t>(k);
  DeviceBuffer index_buffer(entries, sizeof(int32_t));
  DeviceBuffer distance_buffer(entries, sizeof(double));

  const int32_t self = 1;
  if (k <= kCooperativeMaxK) {
    launch_shaped(resolve(kernels::topk_stable_f64), topk_shape(count, k), distances.ptr(), index_buffer.ptr(),
                  distance_buffer.ptr(), count, n, k, start, self);
  } else {
    launch_shaped(resolve(kernels::topk_stable_general_f64), topk_shape(count, kCooperativeMaxK), distances.ptr(),
                  index_buffer.ptr(), distance_buffer.ptr(), count, n, k, start, self);
  }

  result.index = download_values<int32_t>(index_buffer.ptr(), entries, "cuMemcpyDtoH(kNN index)");
  result.distance = download_doubles(distance_buffer.ptr(), entries, "cuMemcpyDtoH(kNN distance)");
  return result;
}
