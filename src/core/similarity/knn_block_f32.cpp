// The k nearest other rows of a block of float32 query rows: the block's distances to
// every row from one float32 product, held as doubles so that the float64 selection picks
// them exactly as it picks float64 distances (ties to the lower row).

#include "memory/device_memory.h"
#include "runtime/interrupt.h"
#include "similarity/similarity.h"

KnnBlock knn_block_f32(const NativeBuffer& x, CUdeviceptr reference_norms, int32_t start, int32_t count, int32_t k,
                       DistanceMetric metric) {
  const int32_t n = x.rows();
  const int32_t d = x.cols();
  DeviceBuffer block = gather_row_block_f32(x.data, n, d, start, count);
  check_routine_interrupt();
  DeviceBuffer distances =
      gram_distance_f32(block.ptr(), count, x.data, n, d, metric, start, 1, reference_norms, DType::Float64);
  check_routine_interrupt();
  return select_nearest(distances.ptr(), count, n, k, start);
}
