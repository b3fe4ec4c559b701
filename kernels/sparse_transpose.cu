// Transposing a CSR matrix on the device: a counting sort of its entries by column.
// Count the entries of every column, turn the counts into the new row pointer with an
// exclusive prefix sum, then scatter every entry to the next free place of its column's
// output row. The prefix sum and the scatter run as one block whatever the size of the
// matrix, so both walk their data in strides of the block's width.
#include "kernel_support.h"

// The widest block CUDA allows; the host launches 256 threads, but the block-shared
// scratch must never be indexed past its end whatever the launch.
#define QM_SPARSE_MAX_BLOCK 1024

extern "C" __global__ void quillmere_sparse_transpose_count_i32(const int* col_index, int* counts, int nnz) {
  const u64 k = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (k >= (u64)nnz) return;
  atomicAdd(&counts[col_index[k]], 1);
}
QM_REGISTER_KERNEL(quillmere_sparse_transpose_count_i32)

// offsets[0] = 0 and offsets[c + 1] = counts[0] + ... + counts[c]. Each thread owns one
// contiguous run of columns: it sums its run, the block scans the per-thread totals, and
// each thread then writes its run starting from the total of the runs before it. The sums
// never exceed nnz, which fits in 32 bits.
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

  // Inclusive scan of the run totals (Hillis-Steele): every step reads before any thread
  // writes, hence the two barriers.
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

// Entries are taken in their input order, one block-wide chunk at a time. Inside a chunk
// a thread's place in its output row is the cursor plus the number of earlier threads of
// the chunk with the same column, so every output row keeps the input order of its
// entries: the ascending column order of the transpose when the input is sorted by row.
// The last thread of the chunk holding a column advances that column's cursor.
extern "C" __global__ void quillmere_sparse_transpose_scatter_f64(const int* row_index, const int* col_index,
                                                                  const double* values, int* cursor,
                                                                  int* new_row_index, int* new_col_index,
                                                                  double* new_values, int nnz) {
  QM_SHARED(int, chunk_columns, QM_SPARSE_MAX_BLOCK);
  const unsigned t = threadIdx.x;
  const unsigned threads = blockDim.x;
  for (i64 base = 0; base < (i64)nnz; base += threads) {
    const i64 k = base + t;
    const bool active = k < (i64)nnz;
    const int c = active ? col_index[k] : -1;
    // Read before the barrier: no thread of this chunk has advanced any cursor yet.
    const int first_free = active ? cursor[c] : 0;
    chunk_columns[t] = c;
    __syncthreads();

    if (active) {
      const i64 left = (i64)nnz - base;
      const unsigned width = left < (i64)threads ? (unsigned)left : threads;
      int earlier = 0;
      bool last = true;
      for (unsigned s = 0; s < width; ++s) {
        if (chunk_columns[s] != c) continue;
        if (s < t) ++earlier;
        if (s > t) last = false;
      }
      const i64 p = (i64)first_free + earlier;
      new_row_index[p] = c;
      new_col_index[p] = row_index[k];
      new_values[p] = values[k];
      if (last) cursor[c] = (int)(p + 1);
    }
    // The next chunk overwrites chunk_columns and reads the advanced cursors.
    __syncthreads();
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_sparse_transpose_scatter_f64)

#undef QM_SPARSE_MAX_BLOCK
