// How the block-cooperative kernels split their work (columns, distances, k-means, the
// sparse product and transpose). Shared by the host library (src/), which sizes the grids,
// and the kernels, which find their share from the same numbers; both sides must agree.
// Every such kernel runs blocks of QM_LAYOUT_THREADS threads.
#pragma once

// A tile size made from other layout constants: one int constant, never an int product that a
// 64-bit index computation would widen after the fact (the widening lint reports those).
#define QM_LAYOUT_CONSTANT(product) ((int)(product))

#define QM_LAYOUT_THREADS 256

// Tall columns over many threads, with no barrier: a column of `rows` values is read by
// `parts` threads, part g taking values g, g + parts, g + 2 parts, ... in rounds of a few
// loads that are all in flight before any is used; neighbouring parts read neighbouring
// values. A block gives qm_part_lanes(parts) threads to a column (several short columns
// share a block) and blockIdx.x walks the parts of a long one. The parts of all columns
// together stay near QM_PART_THREADS (a few waves of a large GPU), so a tall-thin matrix
// still fills the GPU and a wide one does not need a partial per eight values.
#define QM_PART_THREADS 262144
constexpr int qm_part_lanes(int parts) {
  int lanes = 1;
  while (lanes < QM_LAYOUT_THREADS && lanes < parts) lanes *= 2;
  return lanes;
}
// Parts for a column of `rows` values read `per_round` at a time by each thread.
constexpr int qm_column_parts(int rows, int cols, int per_round) {
  const long long wanted = ((long long)rows + per_round - 1) / per_round;
  const long long share = cols > 0 ? ((long long)QM_PART_THREADS + cols - 1) / cols : 1;
  const long long parts = wanted < share ? wanted : share;
  return parts > 0 ? (int)parts : 1;
}

// The distance kernel covers tiles of QM_GRAM_TILE_COLS columns of the output and
// qm_gram_tile_rows(rows_x) rows: a power of two from 32 to 1024 that covers rows_x, with
// up to 4 rows per thread, so the row norms a tile needs are computed once for the tile and
// shared, and a thread has a few entries of each row to write.
#define QM_GRAM_TILE_COLS 64
#define QM_GRAM_TILE_MAX_ROWS 1024
constexpr int qm_gram_tile_rows(int rows_x) {
  int tile = 32;
  while (tile < QM_GRAM_TILE_MAX_ROWS && tile < rows_x) tile *= 2;
  return tile;
}

// k-means updates: a block takes QM_KMEANS_BLOCK_ROWS rows (QM_KMEANS_THREAD_ROWS per
// thread, at most 16) and adds them up in shared memory before one atomic per cluster (and
// coordinate) goes to device memory. A block sums at most QM_KMEANS_TILE_COLUMNS
// coordinates, so 100,000 rows of 20 coordinates make over a hundred blocks; its sums hold at most
// QM_KMEANS_SHARED_VALUES doubles; beyond that many clusters, the targets are so many that
// rows add to device memory directly without contention.
#define QM_KMEANS_THREAD_ROWS 8
static_assert(QM_KMEANS_THREAD_ROWS <= 16, "a row's leader among its thread's rows takes 4 bits");
#define QM_KMEANS_BLOCK_ROWS QM_LAYOUT_CONSTANT(QM_KMEANS_THREAD_ROWS * QM_LAYOUT_THREADS)
#define QM_KMEANS_TILE_COLUMNS 8
#define QM_KMEANS_SHARED_VALUES 4096
// With at most QM_KMEANS_REGISTER_CLUSTERS clusters a thread keeps a sum for each in
// registers while it walks QM_KMEANS_REGISTER_ROWS rows of one coordinate, in rounds of
// QM_KMEANS_REGISTER_ROUND loads in flight, so a block of QM_LAYOUT_THREADS threads takes
// QM_KMEANS_REGISTER_BLOCK_ROWS rows of one coordinate (100,000 x 20 makes 260 blocks).
#define QM_KMEANS_REGISTER_CLUSTERS 16
#define QM_KMEANS_REGISTER_ROUND 4
#define QM_KMEANS_REGISTER_ROWS 128
#define QM_KMEANS_REGISTER_BLOCK_ROWS QM_LAYOUT_CONSTANT(QM_KMEANS_REGISTER_ROWS * QM_LAYOUT_THREADS)
// Counting takes QM_KMEANS_COUNT_ROWS rows a block, QM_KMEANS_COUNT_THREAD_ROWS a thread
// (all loaded before the first is counted), with QM_KMEANS_SHARED_COUNTS counters.
#define QM_KMEANS_COUNT_THREAD_ROWS 16
#define QM_KMEANS_COUNT_ROWS QM_LAYOUT_CONSTANT(QM_KMEANS_COUNT_THREAD_ROWS * QM_LAYOUT_THREADS)
#define QM_KMEANS_SHARED_COUNTS 1024
constexpr int qm_kmeans_coordinate_tile(int d, int k) {
  const int most = k > QM_KMEANS_SHARED_VALUES / QM_KMEANS_TILE_COLUMNS
                       ? (k > QM_KMEANS_SHARED_VALUES ? QM_KMEANS_TILE_COLUMNS : QM_KMEANS_SHARED_VALUES / k)
                       : QM_KMEANS_TILE_COLUMNS;
  return d < most ? d : most;
}

// Rows of one column that a block of the centring kernel covers (4 per thread).
#define QM_CENTER_SCALE_ROWS 1024u

// The sparse-dense product gives each thread one row and up to QM_SPMM_COLUMNS output
// columns, so the row's stored entries are read once per group of columns instead of once
// per column. Rows go in tiles of QM_SPMM_TILE_ROWS (a warp): the warps of one tile take its
// groups one after another, so a tile's stored entries are fetched from DRAM once and the
// other groups find them in cache. A thread walks QM_SPMM_ENTRIES stored entries at a time.
#define QM_SPMM_COLUMNS 4
#define QM_SPMM_TILE_ROWS 32
#define QM_SPMM_ENTRIES 4
constexpr unsigned long long qm_spmm_groups(int k) {
  return ((unsigned long long)k + QM_SPMM_COLUMNS - 1) / QM_SPMM_COLUMNS;
}
// Threads of a product launch: whole tiles of rows, each once per group of columns.
constexpr unsigned long long qm_spmm_threads(int rows, int k) {
  return ((unsigned long long)rows + QM_SPMM_TILE_ROWS - 1) / QM_SPMM_TILE_ROWS * QM_SPMM_TILE_ROWS *
         qm_spmm_groups(k);
}

// The sparse transpose's tiles: threads of a block, entries of one counting block, values
// of one scan block, entries of one radix block and the digits of a radix pass.
#define QM_SORT_THREADS 256
#define QM_COUNT_TILE 4096
#define QM_SCAN_ITEMS 8
#define QM_SCAN_TILE QM_LAYOUT_CONSTANT(QM_SORT_THREADS * QM_SCAN_ITEMS)
#define QM_RADIX_TILE 1024
#define QM_RADIX_BITS 8
#define QM_RADIX_DIGITS (1 << QM_RADIX_BITS)

// The device sort (order.cu) and what is built on it. A radix pass takes 8 bits of the key
// (QM_ORDER_DIGITS digits) over tiles of QM_ORDER_TILE values, QM_ORDER_ITEMS a thread of
// a QM_ORDER_THREADS-thread block. Inside a tile the 8-bit digit is sorted as two 4-bit
// halves (QM_ORDER_LOCAL_DIGITS counters a thread), which keeps the per-thread counters in
// shared memory at 16 KiB. Tabulation gives a block at least QM_TABULATE_CHUNK values and
// runs at most QM_TABULATE_MAX_BLOCKS blocks (two waves of an A100), counting in shared
// memory up to QM_TABULATE_SHARED_BINS bins.
#define QM_ORDER_THREADS 256
#define QM_ORDER_ITEMS 4
#define QM_ORDER_TILE QM_LAYOUT_CONSTANT(QM_ORDER_THREADS * QM_ORDER_ITEMS)
#define QM_ORDER_BITS 8
#define QM_ORDER_DIGITS (1 << QM_ORDER_BITS)
#define QM_ORDER_LOCAL_BITS 4
#define QM_ORDER_LOCAL_DIGITS (1 << QM_ORDER_LOCAL_BITS)
#define QM_TABULATE_CHUNK QM_LAYOUT_CONSTANT(QM_ORDER_THREADS * 8)
#define QM_TABULATE_SHARED_BINS QM_TABULATE_CHUNK
#define QM_TABULATE_MAX_BLOCKS 2048
// How values become sort keys: ascending or decreasing (R's missing values last either
// way), and whether R's NA and the other NaNs get keys of their own (equality, as match
// and duplicated see it) or one key together (order ties them).
#define QM_ORDER_DECREASING 1
#define QM_ORDER_SPLIT_NA 2
