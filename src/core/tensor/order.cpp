// Sorting a tensor's values on the device, and what is built on it: order, taking values
// at positions, duplicated, %in% and tabulate (kernels/order.cu).
//
// The sort: one pass turns the values into order-preserving keys (32 bits for float32 and
// int32, 64 for float64) and reports which key bits vary; then every 8-bit digit with a
// varying bit takes one stable radix pass (a digit-by-tile histogram, its multi-block scan,
// the tile sort and scatter). Keys that agree on a whole digit, such as the high bits of
// small integers or the exponent bits of values of one magnitude, cost nothing.
//
// Memory: the keys twice (they ping-pong between passes) and the input positions twice
// (one of them may be the result itself), plus the digit table, about a quarter of an int
// per value.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kernel_params.h"
#include "launch_layout.h"
#include "runtime/errors.h"
#include "runtime/kernels.h"
#include "tensor/tensor_ops.h"

namespace {

constexpr uint64_t kThreads = QM_ORDER_THREADS;
constexpr uint64_t kTile = QM_ORDER_TILE;
constexpr uint64_t kDigits = QM_ORDER_DIGITS;
constexpr int32_t kBits = QM_ORDER_BITS;
constexpr uint64_t kScanTile = QM_SCAN_TILE;  // the int scan's tile (sparse_transpose.cu)
constexpr uint64_t kTabulateChunk = QM_TABULATE_CHUNK;
constexpr uint64_t kTabulateBlocks = QM_TABULATE_MAX_BLOCKS;
constexpr uint64_t kMostPositions = 2147483647ULL;  // positions are R integers

uint64_t tiles_of(uint64_t n, uint64_t tile) { return (n + tile - 1) / tile; }

LaunchShape blocks_of(uint64_t blocks) {
  if (blocks > 2147483647ULL) throw CoreError("Native CUDA kernel launch is too large.");
  return {static_cast<unsigned>(blocks), static_cast<unsigned>(kThreads), 0};
}

// Sorted positions are R integers, and so are the extents of the vectors these routines
// return. `what` names the operation in the message.
void check_extent(uint64_t n, const char* what) {
  if (n > kMostPositions) {
    throw CoreError(std::string("Native CUDA ") + what + " supports at most 2147483647 values.");
  }
}

// The kernels of one sort, looked up before anything is allocated. The variants of each
// kernel share one host parameter list.
struct Sorter {
  decltype(resolve(kernels::order_keys_f64)) keys;
  decltype(resolve(kernels::order_histogram_k64)) histogram;
  decltype(resolve(kernels::order_rank_k64)) rank;
  decltype(resolve(kernels::scan_tiles_i32)) scan_tiles;
  decltype(resolve(kernels::sparse_prefix_i32)) scan_totals;
  decltype(resolve(kernels::scan_add_i32)) scan_add;
  decltype(resolve(kernels::order_iota_i32)) iota;
  uint64_t key_bytes;
};

Sorter find_sorter(DType dtype) {
  const bool wide = dtype == DType::Float64;
  return {resolve(kernels::for_dtype(dtype, kernels::order_keys_f64, kernels::order_keys_f32, kernels::order_keys_i32)),
          resolve(wide ? kernels::order_histogram_k64 : kernels::order_histogram_k32),
          resolve(wide ? kernels::order_rank_k64 : kernels::order_rank_k32),
          resolve(kernels::scan_tiles_i32),
          resolve(kernels::sparse_prefix_i32),
          resolve(kernels::scan_add_i32),
          resolve(kernels::order_iota_i32),
          wide ? sizeof(uint64_t) : sizeof(uint32_t)};
}

// Ints a scan of n values needs beside them: its tile totals, then their tiles + 1 offsets.
uint64_t scan_scratch_ints(uint64_t n) { return 2 * tiles_of(n, kScanTile) + 1; }

// out[i] = in[0] + ... + in[i - 1] for i <= n (n + 1 ints) across blocks: every block scans
// its tile, one block scans the tile totals, every block adds its tile's offset.
void scan_ints(const Sorter& k, CUdeviceptr values, uint64_t n, CUdeviceptr scratch) {
  const uint64_t tiles = tiles_of(n, kScanTile);
  const CUdeviceptr totals = scratch;
  const CUdeviceptr tile_offsets = scratch + tiles * sizeof(int32_t);
  const int32_t count = static_cast<int32_t>(n);
  launch_shaped(k.scan_tiles, blocks_of(tiles), values, values, totals, count);
  launch_shaped(k.scan_totals, kOneBlock, totals, tile_offsets, static_cast<int32_t>(tiles));
  launch_shaped(k.scan_add, blocks_of(tiles), values, tile_offsets, count);
}

// The keys of a sort, in the two buffers they alternate between; `sorted` is the one that
// holds them in order at the end (when they were kept).
struct SortedKeys {
  DeviceBuffer first;
  DeviceBuffer second;
  CUdeviceptr sorted;
};

// A stable sort of the keys of x's values, made with `mode` (QM_ORDER_*). With `positions`
// set, the 1-based input positions in sorted order end there (n ints; `position_scratch`
// is n more). Without keep_keys only the positions are wanted, and the last pass does not
// store keys.
SortedKeys sort_keys(const Sorter& k, const NativeBuffer& x, int32_t mode, CUdeviceptr positions,
                     CUdeviceptr position_scratch, bool keep_keys) {
  const uint64_t n = x.count;
  const int32_t count = static_cast<int32_t>(n);
  const uint64_t tiles = tiles_of(n, kTile);
  const LaunchShape tile_shape = blocks_of(tiles);
  SortedKeys keys{DeviceBuffer(n, k.key_bytes), DeviceBuffer(n, k.key_bytes), 0};
  DeviceBuffer spread(2, sizeof(uint64_t));
  zero_ints(spread.ptr(), 4);
  launch_shaped(k.keys, tile_shape, x.data, keys.first.ptr(), spread.ptr(), mode, count);
  const std::vector<uint64_t> bits = download_values<uint64_t>(spread.ptr(), 2, "cuMemcpyDtoH(order key bits)");
  const uint64_t varying = bits[0] & bits[1];
  std::vector<int32_t> shifts;
  for (int32_t shift = 0; shift < static_cast<int32_t>(8 * k.key_bytes); shift += kBits) {
    if (((varying >> shift) & (kDigits - 1)) != 0) shifts.push_back(shift);
  }
  keys.sorted = keys.first.ptr();
  if (shifts.empty()) {  // all keys equal: the input order is the sorted order
    if (positions != 0) launch(k.iota, n, positions, count);
    return keys;
  }

  const uint64_t table_ints = tiles * kDigits;
  DeviceBuffer table(table_ints + 1 + scan_scratch_ints(table_ints), sizeof(int32_t));
  const CUdeviceptr table_scratch = table.ptr() + (table_ints + 1) * sizeof(int32_t);
  CUdeviceptr keys_in = keys.first.ptr();
  CUdeviceptr keys_out = keys.second.ptr();
  CUdeviceptr positions_in = 0;  // the first pass numbers the values itself
  const size_t passes = shifts.size();
  for (size_t pass = 0; pass < passes; ++pass) {
    const bool last = pass + 1 == passes;
    // The pass count's parity picks the first target, so the last pass ends in `positions`.
    CUdeviceptr positions_out = 0;
    if (positions != 0) positions_out = (passes - 1 - pass) % 2 == 0 ? positions : position_scratch;
    const int32_t shift = shifts[pass];
    launch_shaped(k.histogram, tile_shape, keys_in, table.ptr(), count, static_cast<int32_t>(tiles), shift);
    scan_ints(k, table.ptr(), table_ints, table_scratch);
    launch_shaped(k.rank, tile_shape, keys_in, positions_in, (last && !keep_keys) ? CUdeviceptr{0} : keys_out,
                  positions_out, table.ptr(), count, static_cast<int32_t>(tiles), shift);
    std::swap(keys_in, keys_out);
    positions_in = positions_out;
  }
  keys.sorted = keys_in;
  return keys;
}

int32_t key_mode(bool decreasing) { return decreasing ? QM_ORDER_DECREASING : 0; }

}  // namespace

BufferOwner order_tensor(const NativeBuffer& x, bool decreasing) {
  check_extent(x.count, "sorting");
  const Sorter sorter = find_sorter(x.dtype);
  BufferOwner result = alloc_buffer(DType::Int32, {static_cast<int32_t>(x.count)}, x.count);
  DeviceBuffer scratch(x.count, sizeof(int32_t));
  sort_keys(sorter, x, key_mode(decreasing), result->data, scratch.ptr(), false);
  return result;
}

BufferOwner take_tensor(const NativeBuffer& x, const NativeBuffer& positions) {
  check_extent(positions.count, "take");
  const auto take = resolve(kernels::for_dtype(x.dtype, kernels::take_f64, kernels::take_f32, kernels::take_i32));
  BufferOwner result = alloc_buffer(x.dtype, {static_cast<int32_t>(positions.count)}, positions.count);
  launch(take, positions.count, x.data, positions.data, result->data, x.count, positions.count);
  return result;
}

BufferOwner duplicated_tensor(const NativeBuffer& x, bool from_last) {
  check_extent(x.count, "sorting");
  const Sorter sorter = find_sorter(x.dtype);
  const auto mark = resolve(x.dtype == DType::Float64 ? kernels::order_duplicated_k64 : kernels::order_duplicated_k32);
  BufferOwner result = alloc_buffer(DType::Int32, {static_cast<int32_t>(x.count)}, x.count);
  DeviceBuffer positions(x.count, sizeof(int32_t));
  DeviceBuffer scratch(x.count, sizeof(int32_t));
  const SortedKeys keys = sort_keys(sorter, x, QM_ORDER_SPLIT_NA, positions.ptr(), scratch.ptr(), true);
  launch(mark, x.count, keys.sorted, positions.ptr(), result->data, from_last ? 1 : 0, static_cast<int32_t>(x.count));
  return result;
}

BufferOwner match_in_tensor(const NativeBuffer& x, const NativeBuffer& table) {
  check_extent(x.count, "%in%");
  check_extent(table.count, "sorting");
  const Sorter sorter = find_sorter(table.dtype);
  const auto match = resolve(
      kernels::for_dtype(x.dtype, kernels::order_match_f64, kernels::order_match_f32, kernels::order_match_i32));
  const SortedKeys keys = sort_keys(sorter, table, QM_ORDER_SPLIT_NA, 0, 0, true);
  BufferOwner result = alloc_buffer(DType::Int32, {static_cast<int32_t>(x.count)}, x.count);
  launch(match, x.count, x.data, keys.sorted, result->data, static_cast<int32_t>(table.count), x.count);
  return result;
}

BufferOwner tabulate_tensor(const NativeBuffer& bins, int32_t nbins) {
  const auto count = resolve(kernels::tabulate_i32);
  const LaunchShape shape = blocks_of(std::min<uint64_t>(tiles_of(bins.count, kTabulateChunk), kTabulateBlocks));
  const uint64_t bin_count = static_cast<uint64_t>(nbins);
  BufferOwner result = alloc_buffer(DType::Int32, {nbins}, bin_count);
  zero_ints(result->data, bin_count);
  launch_shaped(count, shape, bins.data, result->data, nbins, bins.count);
  return result;
}
