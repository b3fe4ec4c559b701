// The k nearest other rows of a block of query rows, found on the device: the block's
// distances to every row, then a stable selection that keeps k per query row. Only the k
// indices and distances per row come back to the host.

#include <optional>
#include <vector>

#include "kernel_params.h"
#include "memory/device_memory.h"
#include "runtime/interrupt.h"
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

// Candidate rows are split across blocks when the tiles alone would leave the device idle:
// the split scan runs one-warp blocks, up to 32 resident on each SM of a large GPU (108
// SMs), with slices of at least QM_TOPK_SPLIT_MIN_COLUMNS candidates. The scratch (each
// split's lists and a threshold per row) is held to the distance block's size less the
// results, so the routine's peak stays where the distance computation puts it (the Gram
// matrix beside the block). Returns 1 where the one-kernel selection is used.
constexpr uint64_t kSplitTargetBlocks = 32 * 108;
constexpr int32_t kSplitListMax = QM_TOPK_SPLIT_LIST_MAX;
constexpr uint64_t kEntryBytes = sizeof(double) + sizeof(int32_t);
// The merge keeps a heap of a row's split heads (a double and two ints each) and each
// split's second entry (a double and an int) in shared memory, a thread a row, 16 rows a
// block: 96 splits fill 42 KiB.
constexpr uint64_t kMaxSplits = 96;
constexpr unsigned kHeadBytes = 2 * sizeof(double) + 3 * sizeof(int32_t);
constexpr unsigned kMergeThreads = 16;

int32_t split_count(int32_t count, int32_t n, int32_t k) {
  const uint64_t tiles = (static_cast<uint64_t>(count) + QM_TOPK_TILE_ROWS - 1) / QM_TOPK_TILE_ROWS;
  uint64_t splits = (kSplitTargetBlocks + tiles - 1) / tiles;
  const uint64_t by_columns = static_cast<uint64_t>(n) / QM_TOPK_SPLIT_MIN_COLUMNS;
  if (splits > by_columns) splits = by_columns;
  if (splits > kMaxSplits) splits = kMaxSplits;
  const uint64_t list = static_cast<uint64_t>(k < kSplitListMax ? k : kSplitListMax);
  const uint64_t block_bytes = static_cast<uint64_t>(n) * sizeof(double);
  // the results and a threshold per row
  const uint64_t fixed_bytes = (static_cast<uint64_t>(k) + 1) * kEntryBytes;
  const uint64_t by_memory = block_bytes > fixed_bytes ? (block_bytes - fixed_bytes) / (list * kEntryBytes) : 0;
  if (splits > by_memory) splits = by_memory;
  return splits < 2 ? 1 : static_cast<int32_t>(splits);
}

// The selection with every tile's candidates split across blocks, in rounds of at most
// QM_TOPK_SPLIT_LIST_MAX entries: a threshold per row, the split scan, then the merge of
// each row's split lists into the round's entries. Each round starts after the entries the
// previous one wrote.
void topk_split(CUdeviceptr distances, CUdeviceptr index_out, CUdeviceptr distance_out, int32_t count, int32_t n,
                int32_t k, int32_t start, int32_t self, int32_t splits) {
  const auto threshold = resolve(kernels::topk_threshold_f64);
  const auto split = resolve(kernels::topk_split_f64);
  const auto merge = resolve(kernels::topk_merge_f64);
  const int32_t split_cols = static_cast<int32_t>((static_cast<int64_t>(n) + splits - 1) / splits);
  splits = static_cast<int32_t>((static_cast<int64_t>(n) + split_cols - 1) / split_cols);
  const int32_t step = n / QM_TOPK_SAMPLE > 1 ? n / QM_TOPK_SAMPLE : 1;
  const int32_t list = k < kSplitListMax ? k : kSplitListMax;
  constexpr unsigned kSampleThreads = QM_TOPK_SAMPLE_LANES * QM_TOPK_SAMPLE_ROWS;
  const unsigned tiles = (static_cast<unsigned>(count) + QM_TOPK_TILE_ROWS - 1) / QM_TOPK_TILE_ROWS;
  const unsigned sample_tiles = (static_cast<unsigned>(count) + QM_TOPK_SAMPLE_ROWS - 1) / QM_TOPK_SAMPLE_ROWS;
  DeviceBuffer bound_values(static_cast<uint64_t>(count), sizeof(double));
  DeviceBuffer bound_columns(static_cast<uint64_t>(count), sizeof(int32_t));
  const uint64_t part_entries = static_cast<uint64_t>(splits) * static_cast<uint64_t>(list) * count;
  DeviceBuffer part_values(part_entries, sizeof(double));
  DeviceBuffer part_columns(part_entries, sizeof(int32_t));
  const unsigned merge_blocks = (static_cast<unsigned>(count) + kMergeThreads - 1) / kMergeThreads;
  const LaunchShape merge_shape{merge_blocks, kMergeThreads,
                                kMergeThreads * kHeadBytes * static_cast<unsigned>(splits)};
  for (int32_t first = 0; first < k; first += list) {
    const int32_t take = k - first < list ? k - first : list;
    // The threshold's lanes each keep ceil(take / lanes) entries.
    const unsigned sample_list = static_cast<unsigned>(take + QM_TOPK_SAMPLE_LANES - 1) / QM_TOPK_SAMPLE_LANES;
    const LaunchShape threshold_shape{sample_tiles, kSampleThreads,
                                      kSampleThreads * sample_list * static_cast<unsigned>(kEntryBytes)};
    launch_shaped(threshold, threshold_shape, distances, index_out, distance_out, bound_values.ptr(),
                  bound_columns.ptr(), count, n, take, first, start, self, step);
    // Shared memory holds only the block's lists.
    const unsigned list_bytes = static_cast<unsigned>(kEntryBytes * take);
    const LaunchShape split_shape{tiles * static_cast<unsigned>(splits), QM_TOPK_TILE_ROWS,
                                  QM_TOPK_TILE_ROWS * list_bytes};
    launch_shaped(split, split_shape, distances, index_out, distance_out, bound_values.ptr(), bound_columns.ptr(),
                  part_values.ptr(), part_columns.ptr(), count, n, take, first, start, self, split_cols);
    launch_shaped(merge, merge_shape, part_values.ptr(), part_columns.ptr(), index_out, distance_out, count, take,
                  first, splits);
  }
}

}  // namespace

KnnBlock select_nearest(CUdeviceptr distances, int32_t count, int32_t n, int32_t k, int32_t start) {
  KnnBlock result;
  const uint64_t entries = static_cast<uint64_t>(count) * static_cast<uint64_t>(k);
  DeviceBuffer index_buffer(entries, sizeof(int32_t));
  DeviceBuffer distance_buffer(entries, sizeof(double));

  const int32_t self = 1;
  const int32_t splits = split_count(count, n, k);
  if (splits > 1) {
    topk_split(distances, index_buffer.ptr(), distance_buffer.ptr(), count, n, k, start, self, splits);
  } else if (k <= kCooperativeMaxK) {
    launch_shaped(resolve(kernels::topk_stable_f64), topk_shape(count, k), distances, index_buffer.ptr(),
                  distance_buffer.ptr(), count, n, k, start, self);
  } else {
    launch_shaped(resolve(kernels::topk_stable_general_f64), topk_shape(count, kCooperativeMaxK), distances,
                  index_buffer.ptr(), distance_buffer.ptr(), count, n, k, start, self);
  }

  result.index = download_values<int32_t>(index_buffer.ptr(), entries, "cuMemcpyDtoH(kNN index)");
  result.distance = download_doubles(distance_buffer.ptr(), entries, "cuMemcpyDtoH(kNN distance)");
  return result;
}

KnnBlock knn_block(const NativeBuffer& x, CUdeviceptr reference_norms, int32_t start, int32_t count, int32_t k,
                   DistanceMetric metric) {
  const int32_t n = x.rows();
  const int32_t d = x.cols();
  // The selection's scratch takes the room the Gram matrix leaves, so the distances are
  // kept beside it. A block covering all of x is x itself; any other is copied out.
  std::optional<DeviceBuffer> distances;
  {
    std::optional<DeviceBuffer> gathered;
    CUdeviceptr block = x.data;
    if (!(start == 0 && count == n)) {
      gathered.emplace(gather_row_block(x.data, n, d, start, count));
      block = gathered->ptr();
    }
    check_routine_interrupt();
    distances.emplace(gram_distance(block, count, x.data, n, d, metric, start, 1, reference_norms, GramStorage::Beside));
  }
  check_routine_interrupt();
  return select_nearest(distances->ptr(), count, n, k, start);
}
