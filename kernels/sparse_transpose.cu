// Transposing a CSR matrix on the device: a stable sort of its entries by column, spread
// over as many blocks as the data needs.
//
// - The new row pointer comes from the column counts (a per-block histogram in shared
//   memory when the columns are few, global atomics otherwise) and a multi-block exclusive
//   scan: every block scans one tile, one block scans the tile totals, and a last pass adds
//   each tile's offset.
// - The order comes from a least-significant-digit radix sort of (column, position) pairs,
//   8 bits of the column per pass. Every pass is stable, so entries of one column keep their
//   input order, which is ascending row order: the order of a transpose. A pass counts the
//   digits of every tile, scans that digit-by-tile table, then each block sorts its tile by
//   digit in shared memory and writes it to the offsets of its (digit, tile) cell. No
//   position is handed out by an atomic, so the result is the same on every run.
// - A last pass replaces each sorted position by the entry's row and value.
//
// All kernels except the tile-total scan expect 256 threads per block.
#include "kernel_support.h"
#include "launch_layout.h"
#include "block_int_scan.h"

// The widest block CUDA allows; the host launches 256 threads, but the block-shared
// scratch must never be indexed past its end whatever the launch.
#define QM_SPARSE_MAX_BLOCK 1024

// The widest column range counted in shared memory.
#define QM_SHARED_COLUMNS 4096
// Value i of a scan tile in shared memory: a spare word after every run of QM_SCAN_ITEMS,
// so that threads walking their runs side by side fall on different banks.
#define QM_SCAN_SLOT(i) ((i) + (i) / QM_SCAN_ITEMS)
// The threads that own a run of a radix tile each.
#define QM_RADIX_OWNERS 16
#define QM_RADIX_RUN (QM_RADIX_TILE / QM_RADIX_OWNERS)
// A digit's row of run counts, padded so that the threads walking their digits' rows
// together fall on different shared-memory banks.
#define QM_RADIX_STRIDE (QM_RADIX_OWNERS + 1)
// Where entry i of a tile sits in shared memory: one spare word after every run, so that
// the owners walking their runs side by side fall on different banks.
#define QM_RUN_SLOT(i) ((i) + (i) / QM_RADIX_RUN)

// The tiles' block scan (block_int_scan.h): 16 groups of 16 values.
#define QM_SCAN_GROUP 16
#define QM_BLOCK_SCAN_INTS QM_BLOCK_SCAN_INTS_OF(QM_SORT_THREADS, QM_SCAN_GROUP)
template <class Shared>
__device__ __forceinline__ int qm_block_exclusive_scan(Shared& sums, int value, int& total) {
  return qm_block_exclusive_scan_ints<QM_SORT_THREADS, QM_SCAN_GROUP>(sums, value, total);
}

// counts[c] += the number of entries of column c among this block's QM_COUNT_TILE entries.
// With few columns the block counts in shared memory and adds each column once; otherwise
// the columns are many, so the atomics rarely meet.
extern "C" __global__ void quillmere_sparse_transpose_count_i32(const int* col_index, int* counts, int nnz, int cols) {
  QM_SHARED(int, histogram, QM_SHARED_COLUMNS);
  const unsigned t = threadIdx.x;
  const unsigned threads = blockDim.x;
  const i64 begin = (i64)blockIdx.x * QM_COUNT_TILE;
  const i64 left = (i64)nnz - begin;
  const int count = left < QM_COUNT_TILE ? (int)left : QM_COUNT_TILE;
  if (cols > QM_SHARED_COLUMNS) {
    for (int i = t; i < count; i += threads) atomicAdd(&counts[col_index[begin + i]], 1);
    return;
  }
  for (int c = t; c < cols; c += threads) histogram[c] = 0;
  __syncthreads();
  for (int i = t; i < count; i += threads) atomicAdd(&histogram[col_index[begin + i]], 1);
  __syncthreads();
  for (int c = t; c < cols; c += threads) {
    const int h = histogram[c];
    if (h != 0) atomicAdd(&counts[c], h);
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_sparse_transpose_count_i32)

// First step of the multi-block scan: out[i] = the sum of the values before i in i's tile of
// QM_SCAN_TILE values, and tile_totals[tile] = the sum of the tile. `in` may be `out`: a
// block reads its whole tile before it writes, and touches no other tile.
extern "C" __global__ void quillmere_scan_tiles_i32(const int* in, int* out, int* tile_totals, int n) {
  QM_SHARED(int, tile, QM_SCAN_TILE + QM_SORT_THREADS);
  QM_SHARED(int, sums, QM_BLOCK_SCAN_INTS);
  const unsigned t = threadIdx.x;
  const i64 begin = (i64)blockIdx.x * QM_SCAN_TILE;
  const i64 left = (i64)n - begin;
  const int count = left < QM_SCAN_TILE ? (int)left : QM_SCAN_TILE;
  // Coalesced loads; each thread then scans a run of QM_SCAN_ITEMS neighbours.
  for (int j = 0; j < QM_SCAN_ITEMS; ++j) {
    const int i = (int)t + j * QM_SORT_THREADS;
    tile[QM_SCAN_SLOT(i)] = i < count ? in[begin + i] : 0;
  }
  __syncthreads();
  const int run = (int)t * (QM_SCAN_ITEMS + 1);
  int run_total = 0;
  for (int j = 0; j < QM_SCAN_ITEMS; ++j) run_total += tile[run + j];
  int total = 0;
  int running = qm_block_exclusive_scan(sums, run_total, total);
  for (int j = 0; j < QM_SCAN_ITEMS; ++j) {
    const int value = tile[run + j];
    tile[run + j] = running;
    running += value;
  }
  __syncthreads();
  for (int j = 0; j < QM_SCAN_ITEMS; ++j) {
    const int i = (int)t + j * QM_SORT_THREADS;
    if (i < count) out[begin + i] = tile[QM_SCAN_SLOT(i)];
  }
  if (t == 0) tile_totals[blockIdx.x] = total;
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_scan_tiles_i32)

// offsets[0] = 0 and offsets[c + 1] = counts[0] + ... + counts[c], by one block: the scan of
// the tile totals, a few values per thread. Each thread owns one contiguous run: it sums
// its run, the block scans the per-thread totals, and each thread then writes its run
// starting from the total of the runs before it. The sums never exceed nnz.
extern "C" __global__ void quillmere_sparse_prefix_i32(const int* counts, int* offsets, int cols) {
  QM_SHARED(int, run_totals, QM_SPARSE_MAX_BLOCK);
  const unsigned t = threadIdx.x;
  const unsigned threads = blockDim.x;
  const i64 n = cols;
  const i64 run = (n + threads - 1) / threads;
  const i64 begin = (i64)t * run < n ? (i64)t * run : n;
  const i64 end = begin + run < n ? begin + run : n;

  int total = 0;
  for (i64 c = begin; c < end; ++c) total += counts[c];
  run_totals[t] = total;
  __syncthreads();

  for (unsigned width = 1; width < threads; width <<= 1) {
    const int earlier = t >= width ? run_totals[t - width] : 0;
    __syncthreads();
    run_totals[t] += earlier;
    __syncthreads();
  }

  int running = t == 0 ? 0 : run_totals[t - 1];
  if (t == 0) offsets[0] = 0;
  for (i64 c = begin; c < end; ++c) {
    running += counts[c];
    offsets[c + 1] = running;
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_sparse_prefix_i32)

// Last step of the multi-block scan: adds each tile's offset to its values, and the last
// block stores the grand total at out[n]. One block per tile.
extern "C" __global__ void quillmere_scan_add_i32(int* out, const int* tile_offsets, int n) {
  const unsigned t = threadIdx.x;
  const i64 begin = (i64)blockIdx.x * QM_SCAN_TILE;
  const i64 left = (i64)n - begin;
  const int count = left < QM_SCAN_TILE ? (int)left : QM_SCAN_TILE;
  const int offset = tile_offsets[blockIdx.x];
  for (int i = t; i < count; i += blockDim.x) out[begin + i] += offset;
  if (t == 0 && blockIdx.x + 1 == gridDim.x) out[n] = tile_offsets[gridDim.x];
}
QM_REGISTER_KERNEL(quillmere_scan_add_i32)

// table[d * tiles + tile] = the number of keys of the tile whose digit (key >> shift) & 255
// is d: digit-major, so that one scan of the table gives every (digit, tile) cell its
// place in the sorted order.
extern "C" __global__ void quillmere_sparse_radix_histogram_i32(const int* keys, int* table, int n, int tiles,
                                                                int shift) {
  QM_SHARED(int, histogram, QM_RADIX_DIGITS);
  const unsigned t = threadIdx.x;
  const i64 begin = (i64)blockIdx.x * QM_RADIX_TILE;
  const i64 left = (i64)n - begin;
  const int count = left < QM_RADIX_TILE ? (int)left : QM_RADIX_TILE;
  for (int d = t; d < QM_RADIX_DIGITS; d += blockDim.x) histogram[d] = 0;
  __syncthreads();
  for (int i = t; i < count; i += blockDim.x) atomicAdd(&histogram[(keys[begin + i] >> shift) & 255], 1);
  __syncthreads();
  for (int d = t; d < QM_RADIX_DIGITS; d += blockDim.x) table[(i64)d * tiles + blockIdx.x] = histogram[d];
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_sparse_radix_histogram_i32)

// One stable pass: the tile's (key, index) pairs go to out_key/out_idx ordered by digit,
// ties in input order. `offsets` is the exclusive scan of the histogram table, so the
// tile's entries with digit d start at offsets[d * tiles + tile]. Without in_idx the index
// of an entry is its position (the first pass over the input).
//
// Inside the tile, each of QM_RADIX_OWNERS threads counts the digits of its contiguous run;
// the digit-major scan of those counts gives every (digit, run) its first place in the
// sorted tile, the owners place their runs, and all threads write the sorted tile out, so
// neighbouring threads store neighbouring addresses of one digit's range.
extern "C" __global__ void quillmere_sparse_radix_rank_i32(const int* in_key, const int* in_idx, int* out_key,
                                                           int* out_idx, const int* offsets, int n, int tiles,
                                                           int shift) {
  QM_SHARED(int, keys, QM_RADIX_TILE + QM_RADIX_OWNERS);
  QM_SHARED(int, idx, QM_RADIX_TILE + QM_RADIX_OWNERS);
  QM_SHARED(int, sorted_keys, QM_RADIX_TILE);
  QM_SHARED(int, sorted_idx, QM_RADIX_TILE);
  QM_SHARED(int, places, QM_RADIX_DIGITS * QM_RADIX_STRIDE);  // [digit][owner]
  QM_SHARED(int, sums, QM_BLOCK_SCAN_INTS);
  QM_SHARED(int, starts, QM_RADIX_DIGITS);
  QM_SHARED(int, to_global, QM_RADIX_DIGITS);
  const unsigned t = threadIdx.x;
  const i64 begin = (i64)blockIdx.x * QM_RADIX_TILE;
  const i64 left = (i64)n - begin;
  const int count = left < QM_RADIX_TILE ? (int)left : QM_RADIX_TILE;

  for (int i = t; i < count; i += QM_SORT_THREADS) {
    keys[QM_RUN_SLOT(i)] = in_key[begin + i];
    idx[QM_RUN_SLOT(i)] = in_idx != nullptr ? in_idx[begin + i] : (int)(begin + i);
  }
  for (int i = t; i < QM_RADIX_DIGITS * QM_RADIX_STRIDE; i += QM_SORT_THREADS) places[i] = 0;
  __syncthreads();

  const int run_begin = (int)t * QM_RADIX_RUN;
  const int run_end = run_begin + QM_RADIX_RUN < count ? run_begin + QM_RADIX_RUN : count;
  if (t < QM_RADIX_OWNERS) {
    for (int i = run_begin; i < run_end; ++i) {
      places[((keys[QM_RUN_SLOT(i)] >> shift) & 255) * QM_RADIX_STRIDE + t] += 1;
    }
  }
  __syncthreads();

  // Thread t is digit t: its runs' counts become their places inside the digit, and the
  // digits' totals their starts in the sorted tile.
  const int digit = (int)t;
  int digit_count = 0;
  for (int o = 0; o < QM_RADIX_OWNERS; ++o) {
    const int c = places[digit * QM_RADIX_STRIDE + o];
    places[digit * QM_RADIX_STRIDE + o] = digit_count;
    digit_count += c;
  }
  int tile_count = 0;
  const int digit_start = qm_block_exclusive_scan(sums, digit_count, tile_count);
  starts[digit] = digit_start;
  to_global[digit] = digit_count != 0 ? offsets[(i64)digit * tiles + blockIdx.x] - digit_start : 0;
  __syncthreads();

  if (t < QM_RADIX_OWNERS) {
    for (int i = run_begin; i < run_end; ++i) {
      const int key = keys[QM_RUN_SLOT(i)];
      const int d = (key >> shift) & 255;
      const int cell = d * QM_RADIX_STRIDE + t;
      const int within = places[cell];
      places[cell] = within + 1;
      const int place = starts[d] + within;
      sorted_keys[place] = key;
      sorted_idx[place] = idx[QM_RUN_SLOT(i)];
    }
  }
  __syncthreads();

  for (int i = t; i < count; i += QM_SORT_THREADS) {
    const int key = sorted_keys[i];
    const i64 p = (i64)i + to_global[(key >> shift) & 255];
    out_key[p] = key;
    out_idx[p] = sorted_idx[i];
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_sparse_radix_rank_i32)

// The sorted order to the transpose: new_col_index holds, for every output position, the
// input position of its entry; it becomes that entry's row, and new_values its value. Each
// thread reads and writes only its own position. With nnz 0 nothing is read or written.
extern "C" __global__ void quillmere_sparse_transpose_scatter_f64(const int* row_index, const double* values,
                                                                  int* new_col_index, double* new_values, int nnz) {
  const u64 p = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (p >= (u64)nnz) return;
  const int k = new_col_index[p];
  new_col_index[p] = row_index[k];
  new_values[p] = values[k];
}
QM_REGISTER_KERNEL(quillmere_sparse_transpose_scatter_f64)

#undef QM_SPARSE_MAX_BLOCK
#undef QM_SORT_THREADS
#undef QM_COUNT_TILE
#undef QM_SHARED_COLUMNS
#undef QM_SCAN_ITEMS
#undef QM_SCAN_TILE
#undef QM_SCAN_SLOT
#undef QM_RADIX_TILE
#undef QM_RADIX_DIGITS
#undef QM_RADIX_OWNERS
#undef QM_RADIX_RUN
#undef QM_RADIX_STRIDE
#undef QM_RUN_SLOT
#undef QM_SCAN_GROUP
#undef QM_BLOCK_SCAN_INTS
