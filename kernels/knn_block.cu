// The k nearest candidates of every query row of a distance block D (rows x cols,
// column-major), in a stable order: ascending distance, equal distances by the lower
// candidate row, NaN distances after every number. With self = 1 query row i is candidate
// row_offset + i and is never its own neighbour. Entry r (0-based) of query row i goes to
// position i + r * rows of both outputs and candidate j is reported as j + 1, the layout
// and numbering of the host's stable top-k, so the two paths give the same answers.
#include "kernel_params.h"
#include "kernel_support.h"

// (value, column) comes strictly before (other_value, other_column). Columns are unique, so
// this is a total order even with NaN values.
__device__ __forceinline__ bool qm_topk_before(double value, int column, double other_value, int other_column) {
  const bool nan = qm_isnan(value);
  const bool other_nan = qm_isnan(other_value);
  if (nan || other_nan) return !nan || (other_nan && column < other_column);
  return value < other_value || (value == other_value && column < other_column);
}

// Columns a tile reads between two barriers.
#define QM_TOPK_CHUNK_COLUMNS 1024

// An unused slot: NaN with a column no candidate has, so it sorts after every candidate.
#define QM_TOPK_EMPTY_COLUMN 0x7fffffff

// Max-heap of `size` entries of one thread's list (stride `threads`), the latest under
// qm_topk_before at the root: puts (value, column) at the root's place and sifts it down.
// Returns the new root through root_value / root_column.
__device__ __forceinline__ void qm_topk_heap_replace_root(qm_shared_ptr<double> values, qm_shared_ptr<int> columns,
                                                          int threads, int size, double value, int column,
                                                          double& root_value, int& root_column) {
  root_value = value;
  root_column = column;
  int node = 0;
  for (;;) {
    int child = 2 * node + 1;
    if (child >= size) break;
    double child_value = values[(u64)child * threads];
    int child_column = columns[(u64)child * threads];
    if (child + 1 < size) {
      const double right_value = values[(u64)(child + 1) * threads];
      const int right_column = columns[(u64)(child + 1) * threads];
      if (qm_topk_before(child_value, child_column, right_value, right_column)) {
        ++child;
        child_value = right_value;
        child_column = right_column;
      }
    }
    if (!qm_topk_before(value, column, child_value, child_column)) break;
    values[(u64)node * threads] = child_value;
    columns[(u64)node * threads] = child_column;
    if (node == 0) {
      root_value = child_value;
      root_column = child_column;
    }
    node = child;
  }
  values[(u64)node * threads] = value;
  columns[(u64)node * threads] = column;
}

// The tile of QM_TOPK_TILE_ROWS query rows of block blockIdx.x. Thread t serves tile row
// t % QM_TOPK_TILE_ROWS as one of lanes = blockDim / QM_TOPK_TILE_ROWS lanes, reading the
// candidate columns lane, lane + lanes, ...; so a warp reads 32 neighbouring rows of one
// column. Every thread keeps its `list` best candidates, as a sorted list (short lists) or
// as a heap (Heap, long lists) that is sorted at the end of the scan; the lanes of a row
// then merge their sorted lists pairwise in a tree. Lists live in
// dynamic shared memory, blockDim * list doubles followed by blockDim * list ints (12 *
// list bytes per thread), entry r of thread t's list at r * blockDim + t.
// Neighbours are selected in rounds of at most `list`: a round keeps only the candidates
// after the last one the previous round wrote, so any k is served with bounded memory.
template <bool Heap>
__device__ __forceinline__ void qm_topk_tile(const double* dist, int* index_out, double* distance_out, int rows,
                                             int cols, int k, int row_offset, int self, int list) {
  QM_DYNAMIC_SHARED(unsigned char, shared);
  const int threads = (int)blockDim.x;
  const int lanes = threads / QM_TOPK_TILE_ROWS;
  qm_shared_ptr<double> values = qm_shared_cast<double>(shared);
  qm_shared_ptr<int> columns = qm_shared_cast<int>(shared + (u64)threads * (u64)list * sizeof(double));
  const int t = (int)threadIdx.x;
  const int tile_row = t % QM_TOPK_TILE_ROWS;
  const int lane = t / QM_TOPK_TILE_ROWS;
  const i64 i = (i64)blockIdx.x * QM_TOPK_TILE_ROWS + tile_row;
  // Rows past the end still take part in every barrier, with empty lists.
  const bool active = i < (i64)rows;
  const i64 own = self ? (i64)row_offset + i : -1;
  const u64 stride = (u64)rows;
  const double* row = dist + (active ? i : 0);

  qm_shared_ptr<double> my_values = values + t;
  qm_shared_ptr<int> my_columns = columns + t;
  // The last candidate written so far; none before the first round.
  double after_value = 0.0;
  int after_column = -1;
  for (int done = 0; done < k;) {
    const int take = k - done < list ? k - done : list;
    for (int r = 0; r < take; ++r) {
      my_values[(u64)r * threads] = qm_nan();
      my_columns[(u64)r * threads] = QM_TOPK_EMPTY_COLUMN;
    }
    // The list's last entry, kept in registers: most candidates go no further.
    double worst_value = qm_nan();
    int worst_column = QM_TOPK_EMPTY_COLUMN;
    // The tile reads the block in chunks of columns, all threads in step, so the runs of
    // rows its threads share are still at hand when the next of them reads them.
    for (int base = 0, end = 0; base < cols; base = end) {
      end = cols - base < QM_TOPK_CHUNK_COLUMNS ? cols : base + QM_TOPK_CHUNK_COLUMNS;
      for (int j = active ? base + lane : end; j < end; j += lanes) {
        if ((i64)j == own) continue;
        const double v = row[(u64)j * stride];
        if (!qm_topk_before(v, j, worst_value, worst_column)) continue;
        if (after_column >= 0 && !qm_topk_before(after_value, after_column, v, j)) continue;
        if (Heap) {
          // The root, the latest entry, drops out: O(log list) steps for long lists.
          qm_topk_heap_replace_root(my_values, my_columns, threads, take, v, j, worst_value, worst_column);
          continue;
        }
        // The old last entry drops out; the new last is the candidate or the entry it pushes
        // there, each entry read once.
        worst_value = v;
        worst_column = j;
        int r = take - 1;
        while (r > 0) {
          const double before_value = my_values[(u64)(r - 1) * threads];
          const int before_column = my_columns[(u64)(r - 1) * threads];
          if (!qm_topk_before(v, j, before_value, before_column)) break;
          my_values[(u64)r * threads] = before_value;
          my_columns[(u64)r * threads] = before_column;
          if (r == take - 1) {
            worst_value = before_value;
            worst_column = before_column;
          }
          --r;
        }
        my_values[(u64)r * threads] = v;
        my_columns[(u64)r * threads] = j;
      }
      __syncthreads();
    }
    if (Heap) {
      // Heap sort: the latest entry goes to the end, leaving the list in ascending order.
      for (int end = take - 1; end > 0; --end) {
        const double root_value = my_values[0];
        const int root_column = my_columns[0];
        const double end_value = my_values[(u64)end * threads];
        const int end_column = my_columns[(u64)end * threads];
        my_values[(u64)end * threads] = root_value;
        my_columns[(u64)end * threads] = root_column;
        qm_topk_heap_replace_root(my_values, my_columns, threads, end, end_value, end_column, worst_value,
                                  worst_column);
      }
    }
    // The lists are complete when the merge reads them.
    if (Heap || cols <= 0) __syncthreads();

    // Lane 0 of a row merges the list of lane `step` into its own, keeping the `take` first;
    // and so on up the tree, so the row's list ends with lane 0, thread tile_row.
    for (int step = 1; step < lanes; step *= 2) {
      if (lane % (2 * step) == 0 && lane + step < lanes) {
        qm_shared_ptr<double> a_values = values + t;
        qm_shared_ptr<int> a_columns = columns + t;
        qm_shared_ptr<const double> b_values = values + t + step * QM_TOPK_TILE_ROWS;
        qm_shared_ptr<const int> b_columns = columns + t + step * QM_TOPK_TILE_ROWS;
        // How many of each list the `take` first of the merge take.
        int taken_a = 0;
        int taken_b = 0;
        double a_value = a_values[0];
        int a_column = a_columns[0];
        double b_value = b_values[0];
        int b_column = b_columns[0];
        for (int m = 0; m < take; ++m) {
          // A list's head is read again only once it moves; the last step reads nothing.
          if (qm_topk_before(b_value, b_column, a_value, a_column)) {
            if (++taken_b < take && m + 1 < take) {
              b_value = b_values[(u64)taken_b * threads];
              b_column = b_columns[(u64)taken_b * threads];
            }
          } else if (++taken_a < take && m + 1 < take) {
            a_value = a_values[(u64)taken_a * threads];
            a_column = a_columns[(u64)taken_a * threads];
          }
        }
        // Merge from the back into a's list: the write position never passes an unread a entry.
        int pa = taken_a - 1;
        int pb = taken_b - 1;
        for (int w = take - 1; pb >= 0; --w) {
          if (pa >= 0 && qm_topk_before(b_values[(u64)pb * threads], b_columns[(u64)pb * threads],
                                        a_values[(u64)pa * threads], a_columns[(u64)pa * threads])) {
            a_values[(u64)w * threads] = a_values[(u64)pa * threads];
            a_columns[(u64)w * threads] = a_columns[(u64)pa * threads];
            --pa;
          } else {
            a_values[(u64)w * threads] = b_values[(u64)pb * threads];
            a_columns[(u64)w * threads] = b_columns[(u64)pb * threads];
            --pb;
          }
        }
      }
      __syncthreads();
    }

    // The lanes of a row write its entries; neighbouring threads write neighbouring rows.
    if (active) {
      for (int r = lane; r < take; r += lanes) {
        const int column = columns[(u64)r * threads + tile_row];
        const u64 at = (u64)i + (u64)(done + r) * stride;
        // An empty entry (fewer candidates than k) is reported as row 0.
        index_out[at] = column == QM_TOPK_EMPTY_COLUMN ? 0 : column + 1;
        distance_out[at] = values[(u64)r * threads + tile_row];
      }
    }
    if (done + take < k) {
      after_value = values[(u64)(take - 1) * threads + tile_row];
      after_column = columns[(u64)(take - 1) * threads + tile_row];
    }
    __syncthreads();  // the next round rewrites the lists
    done += take;
  }
}

// k <= QM_TOPK_LIST_MAX: one round, lists of k.
extern "C" __global__ void quillmere_topk_stable_f64(const double* dist, int* index_out, double* distance_out, int rows,
                                                     int cols, int k, int row_offset, int self) {
  qm_topk_tile<false>(dist, index_out, distance_out, rows, cols, k, row_offset, self, k);
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_topk_stable_f64)

// Any k: rounds of QM_TOPK_LIST_MAX neighbours, each a pass over the tile's candidates;
// the lists are kept as heaps, which take a candidate in O(log list) steps.
extern "C" __global__ void quillmere_topk_stable_general_f64(const double* dist, int* index_out, double* distance_out,
                                                             int rows, int cols, int k, int row_offset, int self) {
  qm_topk_tile<true>(dist, index_out, distance_out, rows, cols, k, row_offset, self, QM_TOPK_LIST_MAX);
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_topk_stable_general_f64)
