// The transpose of a sparse matrix, built on the device without a host copy: a stable sort
// of the stored entries by column across the whole GPU.
// - The new row pointer: zero the column counts, count, scan them (multi-block).
// - The order: a radix sort of (column, input position) pairs, 8 bits of the column per
//   pass, each pass stable, so entries of one column stay in ascending row order.
// - The scatter: each sorted position takes its entry's row and value.
// The sort ping-pongs inside the result's own three arrays (16 bytes per entry, exactly two
// key/position pairs) and ends in the row-index/column-index pair, so the per-entry arrays
// need no scratch. Scratch beyond the result: the counts and the cursors (8 bytes per input
// column), and one buffer for the scans' tile totals and the sort's digit-by-tile table
// (about 1 byte per entry, or 1 byte per input column, whichever is more).

#include <algorithm>

#include "launch_layout.h"
#include "runtime/kernel_module.h"
#include "runtime/kernels.h"
#include "sparse/sparse_buffer.h"

namespace {

// The kernels' tiles (launch_layout.h).
constexpr uint64_t kThreads = QM_SORT_THREADS;
constexpr uint64_t kCountTile = QM_COUNT_TILE;
constexpr uint64_t kScanTile = QM_SCAN_TILE;
constexpr uint64_t kRadixTile = QM_RADIX_TILE;
constexpr uint64_t kRadixDigits = QM_RADIX_DIGITS;
constexpr int32_t kRadixBits = QM_RADIX_BITS;

uint64_t tiles_of(uint64_t n, uint64_t tile) { return (n + tile - 1) / tile; }

// One 256-thread block per tile, with the launch helpers' 32-bit grid check.
LaunchShape one_block_per_tile(uint64_t tiles) { return shape_over(tiles * kThreads); }

// Ints of scratch a scan of n values needs: its tile totals, then their n / tile + 1 offsets.
uint64_t scan_scratch_ints(uint64_t n) { return 2 * tiles_of(n, kScanTile) + 1; }

// out[i] = in[0] + ... + in[i - 1] for i <= n, across blocks: every block scans its tile,
// one block scans the tile totals, every block adds its tile's offset. `in` may be `out`.
void scan_ints(CUdeviceptr in, CUdeviceptr out, uint64_t n, CUdeviceptr scratch) {
  const uint64_t tiles = tiles_of(n, kScanTile);
  const CUdeviceptr totals = scratch;
  const CUdeviceptr tile_offsets = scratch + tiles * sizeof(int32_t);
  const int32_t count = static_cast<int32_t>(n);
  launch_shaped(resolve(kernels::scan_tiles_i32), one_block_per_tile(tiles), in, out, totals, count);
  launch_shaped(resolve(kernels::sparse_prefix_i32), kOneBlock, totals, tile_offsets, static_cast<int32_t>(tiles));
  launch_shaped(resolve(kernels::scan_add_i32), one_block_per_tile(tiles), out, tile_offsets, count);
}

// The sort's digit-by-tile table (plus its grand total) and the scratch of its scan.
uint64_t sort_table_ints(uint64_t nnz) { return tiles_of(nnz, kRadixTile) * kRadixDigits; }
uint64_t sort_scratch_ints(uint64_t nnz) {
  const uint64_t table = sort_table_ints(nnz);
  return nnz == 0 ? 0 : table + 1 + scan_scratch_ints(table);
}

// Passes of 8 bits that cover every column index below cols; at least one.
int32_t radix_passes(int32_t cols) {
  int32_t passes = 1;
  for (uint32_t rest = static_cast<uint32_t>(cols - 1) >> kRadixBits; rest != 0; rest >>= kRadixBits) ++passes;
  return passes;
}

}  // namespace

SparseOwner transpose_sparse(const NativeSparseBuffer& input) {
  const int32_t cols = input.cols;
  const int32_t nnz = input.nnz;
  const uint64_t column_count = static_cast<uint64_t>(cols);
  const uint64_t entries = static_cast<uint64_t>(nnz);

  DeviceBuffer counts(column_count, sizeof(int32_t));
  zero_ints(counts.ptr(), column_count);
  if (nnz > 0) {
    launch_shaped(resolve(kernels::sparse_transpose_count_i32), one_block_per_tile(tiles_of(entries, kCountTile)),
                  input.col_index, counts.ptr(), nnz, cols);
  }

  DeviceBuffer offsets(column_count + 1, sizeof(int32_t));
  DeviceBuffer scratch(std::max(scan_scratch_ints(column_count), sort_scratch_ints(entries)), sizeof(int32_t));
  scan_ints(counts.ptr(), offsets.ptr(), column_count, scratch.ptr());

  DeviceBuffer cursor = copy_buffer(offsets.ptr(), column_count, sizeof(int32_t), "cuMemcpyDtoD(sparse transpose offsets)");
  DeviceBuffer new_row_index(entries, sizeof(int32_t));
  DeviceBuffer new_col_index(entries, sizeof(int32_t));
  DeviceBuffer new_values(entries, sizeof(double));

  if (nnz > 0) {
    // (column, position) pairs alternate between the row/column index arrays and the two
    // halves of the values array; the pass count's parity picks the first target so that
    // the last pass leaves the columns in new_row_index and the positions in new_col_index.
    const CUdeviceptr index_keys = new_row_index.ptr();
    const CUdeviceptr index_positions = new_col_index.ptr();
    const CUdeviceptr value_keys = new_values.ptr();
    const CUdeviceptr value_positions = new_values.ptr() + entries * sizeof(int32_t);
    const uint64_t tiles = tiles_of(entries, kRadixTile);
    const uint64_t table_ints = sort_table_ints(entries);
    const CUdeviceptr table = scratch.ptr();
    const CUdeviceptr table_scratch = scratch.ptr() + (table_ints + 1) * sizeof(int32_t);
    const int32_t passes = radix_passes(cols);
    const auto histogram = resolve(kernels::sparse_radix_histogram_i32);
    const auto rank = resolve(kernels::sparse_radix_rank_i32);
    CUdeviceptr keys = input.col_index;
    CUdeviceptr positions = 0;  // the first pass numbers the entries itself
    for (int32_t pass = 0; pass < passes; ++pass) {
      const bool into_index_arrays = (passes - 1 - pass) % 2 == 0;
      const CUdeviceptr out_keys = into_index_arrays ? index_keys : value_keys;
      const CUdeviceptr out_positions = into_index_arrays ? index_positions : value_positions;
      const int32_t shift = pass * kRadixBits;
      launch_shaped(histogram, one_block_per_tile(tiles), keys, table, nnz, static_cast<int32_t>(tiles), shift);
      scan_ints(table, table, table_ints, table_scratch);
      launch_shaped(rank, one_block_per_tile(tiles), keys, positions, out_keys, out_positions, table, nnz,
                    static_cast<int32_t>(tiles), shift);
      keys = out_keys;
      positions = out_positions;
    }
  }

  // The scatter runs even with no entries; it then touches nothing.
  launch_shaped(resolve(kernels::sparse_transpose_scatter_f64), shape_over(std::max<uint64_t>(entries, 1)),
                input.row_index, input.values, new_col_index.ptr(), new_values.ptr(), nnz);

  return make_sparse(std::move(new_row_index), std::move(offsets), std::move(new_col_index), std::move(new_values),
                     input.cols, input.rows, input.nnz);
}
