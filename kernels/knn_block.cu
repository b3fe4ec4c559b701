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

// Sifts (value, column) down a heap of `size` entries of one thread (entry e at
// e * threads), from `node`. With Latest the latest entry under qm_topk_before is at the
// root (a thread's list of its best candidates, whose latest drops out first); otherwise
// the earliest (the merge's heads of the splits' lists). With Slots every entry carries a
// slot along. When `node` is 0, the new root comes back through root_value / root_column.
template <bool Latest, bool Slots>
__device__ __forceinline__ void qm_topk_sift_down(qm_shared_ptr<double> values, qm_shared_ptr<int> columns,
                                                  qm_shared_ptr<int> slots, int threads, int size, int node,
                                                  double value, int column, int slot, double& root_value,
                                                  int& root_column) {
  root_value = value;
  root_column = column;
  for (;;) {
    int child = 2 * node + 1;
    if (child >= size) break;
    double child_value = values[(u64)child * threads];
    int child_column = columns[(u64)child * threads];
    if (child + 1 < size) {
      const double right_value = values[(u64)(child + 1) * threads];
      const int right_column = columns[(u64)(child + 1) * threads];
      const bool right_first = Latest ? qm_topk_before(child_value, child_column, right_value, right_column)
                                      : qm_topk_before(right_value, right_column, child_value, child_column);
      if (right_first) {
        ++child;
        child_value = right_value;
        child_column = right_column;
      }
    }
    const bool stays = Latest ? !qm_topk_before(value, column, child_value, child_column)
                              : !qm_topk_before(child_value, child_column, value, column);
    if (stays) break;
    values[(u64)node * threads] = child_value;
    columns[(u64)node * threads] = child_column;
    if (Slots) slots[(u64)node * threads] = slots[(u64)child * threads];
    if (node == 0) {
      root_value = child_value;
      root_column = child_column;
    }
    node = child;
  }
  values[(u64)node * threads] = value;
  columns[(u64)node * threads] = column;
  if (Slots) slots[(u64)node * threads] = slot;
}

// Puts (v, j), which comes before the list's last entry (worst), into a thread's list of
// `take` entries (stride `threads`), and updates worst: a heap for long lists, otherwise a
// sorted list whose old last entry drops out, each entry read once.
template <bool Heap>
__device__ __forceinline__ void qm_topk_insert(qm_shared_ptr<double> my_values, qm_shared_ptr<int> my_columns,
                                               int threads, int take, double v, int j, double& worst_value,
                                               int& worst_column) {
  if (Heap) {
    // The root, the latest entry, drops out: O(log list) steps for long lists.
    qm_topk_sift_down<true, false>(my_values, my_columns, my_columns, threads, take, 0, v, j, 0, worst_value,
                                   worst_column);
    return;
  }
  // The new last is the candidate or the entry it pushes there.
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

// Empties a thread's list of `take` entries.
__device__ __forceinline__ void qm_topk_clear(qm_shared_ptr<double> my_values, qm_shared_ptr<int> my_columns,
                                              int threads, int take) {
  for (int r = 0; r < take; ++r) {
    my_values[(u64)r * threads] = qm_nan();
    my_columns[(u64)r * threads] = QM_TOPK_EMPTY_COLUMN;
  }
}

// Sorts each thread's list (heaps) and merges the lanes of each tile row pairwise in a
// tree: lane 0 of a row merges the list of lane `step` into its own, keeping the `take`
// first; so the row's list ends with lane 0, thread tile_row. `synced`: the lists are
// sorted already and a barrier has passed since they were last written.
template <bool Heap>
__device__ __forceinline__ void qm_topk_merge_lanes(qm_shared_ptr<double> values, qm_shared_ptr<int> columns,
                                                    int t, int threads, int take, bool synced) {
  const int lanes = threads / QM_TOPK_TILE_ROWS;
  const int lane = t / QM_TOPK_TILE_ROWS;
  if (Heap) {
    qm_shared_ptr<double> my_values = values + t;
    qm_shared_ptr<int> my_columns = columns + t;
    double root_out = 0.0;
    int root_column_out = 0;
    // Heap sort: the latest entry goes to the end, leaving the list in ascending order.
    for (int end = take - 1; end > 0; --end) {
      const double root_value = my_values[0];
      const int root_column = my_columns[0];
      const double end_value = my_values[(u64)end * threads];
      const int end_column = my_columns[(u64)end * threads];
      my_values[(u64)end * threads] = root_value;
      my_columns[(u64)end * threads] = root_column;
      qm_topk_sift_down<true, false>(my_values, my_columns, my_columns, threads, end, 0, end_value, end_column, 0,
                                     root_out, root_column_out);
    }
  }
  // The lists are complete when the merge reads them.
  if (Heap || !synced) __syncthreads();

  for (int step = 1; step < lanes; step *= 2) {
    if (lane % (2 * step) == 0 && lane + step < lanes) {
      qm_shared_ptr<double> a_values = values + t;
      qm_shared_ptr<int> a_columns = columns + t;
      const int b_offset = t + step * QM_TOPK_TILE_ROWS;  // within the tile: int is enough
      qm_shared_ptr<const double> b_values = values + b_offset;
      qm_shared_ptr<const int> b_columns = columns + b_offset;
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
  // Candidates loaded before the first is looked at: fewer beside a heap's registers.
  constexpr int kScanLoads = Heap ? 6 : 8;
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
    qm_topk_clear(my_values, my_columns, threads, take);
    // The list's last entry, kept in registers: most candidates go no further.
    double worst_value = qm_nan();
    int worst_column = QM_TOPK_EMPTY_COLUMN;
    // The tile reads the block in chunks of columns, all threads in step, so the runs of
    // rows its threads share are still at hand when the next of them reads them.
    for (int base = 0, end = 0; base < cols; base = end) {
      end = cols - base < QM_TOPK_CHUNK_COLUMNS ? cols : base + QM_TOPK_CHUNK_COLUMNS;
      // kScanLoads candidates loaded before the first is looked at, then taken in
      // column order, as one at a time would.
      for (int first = active ? base + lane : end; first < end; first += kScanLoads * lanes) {
        double ahead[kScanLoads];
#pragma unroll
        for (int m = 0; m < kScanLoads; ++m) {
          const int j = first + m * lanes;
          ahead[m] = j < end ? row[(u64)j * stride] : 0.0;
        }
#pragma unroll
        for (int m = 0; m < kScanLoads; ++m) {
          const int j = first + m * lanes;
          if (j >= end || (i64)j == own) continue;
          const double v = ahead[m];
          if (!qm_topk_before(v, j, worst_value, worst_column)) continue;
          if (after_column >= 0 && !qm_topk_before(after_value, after_column, v, j)) continue;
          qm_topk_insert<Heap>(my_values, my_columns, threads, take, v, j, worst_value, worst_column);
        }
      }
      __syncthreads();
    }
    qm_topk_merge_lanes<Heap>(values, columns, t, threads, take, cols > 0);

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

// Long candidate rows, selected by the whole device: per round of `take` entries (after
// entry `first - 1` of each row's outputs), a threshold per query row from a sample of its
// candidates, a scan that splits every tile's candidates across blocks and keeps only those
// not after the threshold, and a merge of the splits' lists. The kernels keep no state
// between rounds: a round's start is read back from the outputs the previous one wrote.
//
// The threshold keeps the lists short, so these kernels keep counted lists instead of full
// ones: a thread's `filled` first entries are sorted candidates, and a split's list ends
// with an empty entry (the terminator) when it has room. Nothing is cleared and nothing
// past the terminator is read.

// Puts (v, j), which comes before the list's last entry when the list is full (worst;
// empty otherwise), into a counted sorted list of at most `take` entries.
__device__ __forceinline__ void qm_topk_push(qm_shared_ptr<double> my_values, qm_shared_ptr<int> my_columns,
                                             int threads, int take, int& filled, double v, int j, double& worst_value,
                                             int& worst_column) {
  if (filled == take) {
    qm_topk_insert<false>(my_values, my_columns, threads, take, v, j, worst_value, worst_column);
    return;
  }
  int r = filled++;
  while (r > 0) {
    const double before_value = my_values[(u64)(r - 1) * threads];
    const int before_column = my_columns[(u64)(r - 1) * threads];
    if (!qm_topk_before(v, j, before_value, before_column)) break;
    my_values[(u64)r * threads] = before_value;
    my_columns[(u64)r * threads] = before_column;
    --r;
  }
  my_values[(u64)r * threads] = v;
  my_columns[(u64)r * threads] = j;
  if (filled == take) {
    worst_value = my_values[(u64)(take - 1) * threads];
    worst_column = my_columns[(u64)(take - 1) * threads];
  }
}

// The entry the previous rounds wrote last, entry first - 1 of query row i; a round takes
// only candidates after it. An empty entry means no candidate is left: (NaN, empty) admits
// none.
__device__ __forceinline__ void qm_topk_written_last(const int* index_out, const double* distance_out, u64 at,
                                                     double& value, int& column) {
  const int index = index_out[at];
  value = distance_out[at];
  column = index == 0 ? QM_TOPK_EMPTY_COLUMN : index - 1;
}

#define QM_TOPK_SAMPLE_LOADS 8

// The threshold of each query row, from its candidates at columns 0, step, 2 * step, ...
// (the row itself and candidates the previous rounds wrote left out). Each of the row's
// QM_TOPK_SAMPLE_LANES lanes keeps the `list` = ceil(take / lanes) first of its samples;
// the threshold is the take-th entry of the lanes' lists together, so at least `take`
// candidates come no later than it and none of the row's true `take` first comes after it.
// With fewer than `take` entries in the lists the row has no bound: the empty entry, which
// comes after every candidate.
//
// A block serves QM_TOPK_SAMPLE_ROWS rows: thread t is lane t / rows of row t % rows, so a
// warp loads 8 neighbouring rows (64 bytes) of 4 sampled columns, QM_TOPK_SAMPLE_LOADS
// samples at once. After one barrier every lane ranks its own entries against the other
// lanes' lists (at most QM_TOPK_SAMPLE_LIST_MAX entries each); the lane holding the entry of
// rank take - 1 writes the bound (lane 0 when there are fewer entries). No thread walks more
// than ~33 samples and 31 short lists.
//
// On an A100 (419 rows x 20,000 candidates, step 19: 1,053 samples a row): 53 blocks x 256
// threads, 424 warps each with 8 x 256 B in flight (0.87 MB, about what 1.5 TB/s needs), so
// the 3.5 MB of samples take ~2.5 µs, in 5 rounds of loads a lane (~3 µs of latency); the
// ranking is 31 x list shared reads a lane: floor + ~4 µs. (The old layout, 8 lanes a row on
// 14 blocks, walked 132 samples a lane and merged the lanes in one thread a row.)
extern "C" __global__ void quillmere_topk_threshold_f64(const double* dist, const int* index_out,
                                                        const double* distance_out, double* bound_values,
                                                        int* bound_columns, int rows, int cols, int take, int first,
                                                        int row_offset, int self, int step) {
  QM_DYNAMIC_SHARED(unsigned char, shared);
  const int threads = (int)blockDim.x;
  const int lanes = threads / QM_TOPK_SAMPLE_ROWS;
  const int list = (take + lanes - 1) / lanes;
  qm_shared_ptr<double> values = qm_shared_cast<double>(shared);
  qm_shared_ptr<int> columns = qm_shared_cast<int>(shared + (u64)threads * (u64)list * sizeof(double));
  const int t = (int)threadIdx.x;
  const int tile_row = t % QM_TOPK_SAMPLE_ROWS;
  const int lane = t / QM_TOPK_SAMPLE_ROWS;
  const i64 i = (i64)blockIdx.x * QM_TOPK_SAMPLE_ROWS + tile_row;
  const bool active = i < (i64)rows;
  const i64 own = self ? (i64)row_offset + i : -1;
  const u64 stride = (u64)rows;
  const double* row = dist + (active ? i : 0);
  qm_shared_ptr<double> my_values = values + t;
  qm_shared_ptr<int> my_columns = columns + t;

  double after_value = 0.0;
  int after_column = -1;
  if (first > 0 && active) {
    qm_topk_written_last(index_out, distance_out, (u64)i + (u64)(first - 1) * stride, after_value, after_column);
  }
  int filled = 0;
  double worst_value = qm_nan();
  int worst_column = QM_TOPK_EMPTY_COLUMN;
  const int samples = (int)(((i64)cols + step - 1) / step);
  const u64 sample_stride = (u64)step * stride;
  for (int s = active ? lane : samples; s < samples; s += QM_TOPK_SAMPLE_LOADS * lanes) {
    double v[QM_TOPK_SAMPLE_LOADS];
#pragma unroll
    for (int q = 0; q < QM_TOPK_SAMPLE_LOADS; ++q) {
      const int sq = s + q * lanes;
      v[q] = sq < samples ? row[(u64)sq * sample_stride] : 0.0;
    }
#pragma unroll
    for (int q = 0; q < QM_TOPK_SAMPLE_LOADS; ++q) {
      const int sq = s + q * lanes;
      const int j = sq * step;
      if (sq < samples && (i64)j != own && qm_topk_before(v[q], j, worst_value, worst_column) &&
          (after_column < 0 || qm_topk_before(after_value, after_column, v[q], j))) {
        qm_topk_push(my_values, my_columns, threads, list, filled, v[q], j, worst_value, worst_column);
      }
    }
  }
  if (filled < list) {
    my_values[(u64)filled * threads] = qm_nan();
    my_columns[(u64)filled * threads] = QM_TOPK_EMPTY_COLUMN;
  }
  __syncthreads();
  if (!active) return;
  // This lane's entries, and how many entries of the other lanes come before each.
  double mine_values[QM_TOPK_SAMPLE_LIST_MAX];
  int mine_columns[QM_TOPK_SAMPLE_LIST_MAX];
  int before[QM_TOPK_SAMPLE_LIST_MAX];
#pragma unroll
  for (int e = 0; e < QM_TOPK_SAMPLE_LIST_MAX; ++e) {
    mine_values[e] = e < filled ? my_values[(u64)e * threads] : 0.0;
    mine_columns[e] = e < filled ? my_columns[(u64)e * threads] : QM_TOPK_EMPTY_COLUMN;
    before[e] = e;
  }
  int total = filled;
  for (int l = 0; l < lanes; ++l) {
    if (l == lane) continue;
    const u64 base = (u64)l * QM_TOPK_SAMPLE_ROWS + tile_row;
    for (int r = 0; r < list; ++r) {
      const int column = columns[base + (u64)r * threads];
      if (column == QM_TOPK_EMPTY_COLUMN) break;  // the lane's terminator
      const double value = values[base + (u64)r * threads];
      ++total;
#pragma unroll
      for (int e = 0; e < QM_TOPK_SAMPLE_LIST_MAX; ++e) {
        if (e < filled && qm_topk_before(value, column, mine_values[e], mine_columns[e])) ++before[e];
      }
    }
  }
  if (total < take) {
    // Fewer than `take` entries in all: no bound.
    if (lane == 0) {
      bound_values[i] = qm_nan();
      bound_columns[i] = QM_TOPK_EMPTY_COLUMN;
    }
    return;
  }
#pragma unroll
  for (int e = 0; e < QM_TOPK_SAMPLE_LIST_MAX; ++e) {
    if (e < filled && before[e] == take - 1) {
      bound_values[i] = mine_values[e];
      bound_columns[i] = mine_columns[e];
    }
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_topk_threshold_f64)

// One split's scan of row i: see quillmere_topk_split_f64.
__device__ __forceinline__ void qm_topk_split_scan(const double* dist, const int* index_out,
                                                   const double* distance_out, const double* bound_values,
                                                   const int* bound_columns, double* part_values,
                                                   int* part_columns,
                                                   qm_shared_ptr<unsigned char> shared, i64 i, int rows, int cols, int take,
                                                   int first, int row_offset, int self, int split_cols, int split) {
  const int threads = (int)blockDim.x;
  const int t = (int)threadIdx.x;
  const i64 begin = (i64)split * split_cols;
  const int col_begin = begin < (i64)cols ? (int)begin : cols;
  const int col_end = (i64)cols - begin < (i64)split_cols ? cols : (int)(begin + split_cols);
  const i64 own = self ? (i64)row_offset + i : -1;
  const u64 stride = (u64)rows;
  const double* row = dist + i;
  qm_shared_ptr<double> my_values = qm_shared_cast<double>(shared) + t;
  qm_shared_ptr<int> my_columns = qm_shared_cast<int>(shared + (u64)threads * (u64)take * sizeof(double)) + t;

  double after_value = 0.0;
  int after_column = -1;
  if (first > 0) {
    qm_topk_written_last(index_out, distance_out, (u64)i + (u64)(first - 1) * stride, after_value, after_column);
  }
  const double bound_value = bound_values[i];
  const int bound_column = bound_columns[i];
  int filled = 0;
  double worst_value = qm_nan();
  int worst_column = QM_TOPK_EMPTY_COLUMN;
  for (int base = col_begin; base < col_end; base += 4) {
    const double v0 = row[(u64)base * stride];
    const double v1 = base + 1 < col_end ? row[(u64)(base + 1) * stride] : 0.0;
    const double v2 = base + 2 < col_end ? row[(u64)(base + 2) * stride] : 0.0;
    const double v3 = base + 3 < col_end ? row[(u64)(base + 3) * stride] : 0.0;
    // The host runs the warp's threads one after another: fetch the lines the thread 8 rows
    // on reads (the lines of this thread's row hold 8 rows).
    for (int q = 0; q < 4; ++q) QM_HOST_PREFETCH(row + 8 + (u64)(base + q) * stride);
    for (int q = 0; q < 4; ++q) {
      const int j = base + q;
      if (j >= col_end) break;
      const double v = q == 0 ? v0 : q == 1 ? v1 : q == 2 ? v2 : v3;
      if ((i64)j == own) continue;
      if (qm_topk_before(bound_value, bound_column, v, j)) continue;
      if (!qm_topk_before(v, j, worst_value, worst_column)) continue;
      if (after_column >= 0 && !qm_topk_before(after_value, after_column, v, j)) continue;
      qm_topk_push(my_values, my_columns, threads, take, filled, v, j, worst_value, worst_column);
    }
  }
  const int written = filled < take ? filled + 1 : take;
  for (int r = 0; r < written; ++r) {
    const u64 at = (u64)i + ((u64)split * (u64)take + (u64)r) * stride;
    part_values[at] = r < filled ? my_values[(u64)r * threads] : qm_nan();
    part_columns[at] = r < filled ? my_columns[(u64)r * threads] : QM_TOPK_EMPTY_COLUMN;
  }
}

// The merge of the splits' sorted lists of each query row, a thread per row, with a
// min-heap of their heads in dynamic shared memory (a double and two ints a split; entry s
// of thread t at s * blockDim + t), taking `take` entries in order: each costs O(log
// splits) steps however many candidates the splits kept. Entry r goes to i + (first + r) *
// rows of the outputs as qm_topk_tile writes it. A head's slot is split * take + its
// position. The lists come from the split scan's launch, so plain loads see them. Beside
// the heap each split's second entry waits in shared memory (a double and an int, at
// split * blockDim + t), loaded with the heads: a row takes `take` entries from ~78 lists,
// so few lists give up more than two, and a step rarely waits on a load.
//
// On an A100 (419 rows, 78 splits, 16 rows a block: 27 blocks, 35 KB of shared memory
// each), each row a chain: the heads and then the second entries loaded together (~2 µs),
// the heap built (~3 µs of shared reads), then a step per entry, a sift of ~6 levels
// (~0.25 µs) and now and then an entry from L2 (~0.3 µs): floor + ~7 µs at k = 10, floor +
// ~18 µs at k = 50. It used to run in the split scan's tail, where its 40 KB heap held
// every split block's shared memory, with a load from L2 in every step.
extern "C" __global__ void quillmere_topk_merge_f64(const double* part_values, const int* part_columns,
                                                    int* index_out, double* distance_out, int rows, int take,
                                                    int first, int splits) {
  QM_DYNAMIC_SHARED(unsigned char, shared);
  const int threads = (int)blockDim.x;
  const int t = (int)threadIdx.x;
  const i64 i = (i64)blockIdx.x * threads + t;
  if (i >= (i64)rows) return;
  const u64 stride = (u64)rows;
  const u64 heads = (u64)threads * (u64)splits;
  qm_shared_ptr<double> values = qm_shared_cast<double>(shared) + t;
  qm_shared_ptr<int> columns = qm_shared_cast<int>(shared + heads * sizeof(double)) + t;
  qm_shared_ptr<int> slots = qm_shared_cast<int>(shared + heads * (sizeof(double) + sizeof(int))) + t;
  qm_shared_ptr<double> second_values = qm_shared_cast<double>(shared + heads * 2 * sizeof(double)) + t;
  qm_shared_ptr<int> second_columns = qm_shared_cast<int>(shared + heads * 3 * sizeof(double)) + t;
  const double* row_values = part_values + i;
  const int* row_columns = part_columns + i;
  for (int s = 0; s < splits; ++s) {
    const double head_value = row_values[(u64)s * (u64)take * stride];
    const int head_column = row_columns[(u64)s * (u64)take * stride];
    values[(u64)s * threads] = head_value;
    columns[(u64)s * threads] = head_column;
    slots[(u64)s * threads] = s * take;
  }
  // A list whose head is an entry has its second written (an entry or the terminator).
  if (take > 1) {
    for (int s = 0; s < splits; ++s) {
      if (columns[(u64)s * threads] == QM_TOPK_EMPTY_COLUMN) continue;
      second_values[(u64)s * threads] = row_values[((u64)s * (u64)take + 1) * stride];
      second_columns[(u64)s * threads] = row_columns[((u64)s * (u64)take + 1) * stride];
    }
  }
  double root_value = 0.0;  // the root is read from the heap itself
  int root_column = 0;
  for (int node = splits / 2 - 1; node >= 0; --node) {
    qm_topk_sift_down<false, true>(values, columns, slots, threads, splits, node, values[(u64)node * threads],
                                   columns[(u64)node * threads], slots[(u64)node * threads], root_value, root_column);
  }
  for (int r = 0; r < take; ++r) {
    const double value = values[0];
    const int column = columns[0];
    const u64 at = (u64)i + (u64)(first + r) * stride;
    // An empty entry (fewer candidates than k) is reported as row 0.
    index_out[at] = column == QM_TOPK_EMPTY_COLUMN ? 0 : column + 1;
    distance_out[at] = value;
    if (r + 1 == take) break;
    // The root's split moves on: its next entry, or none past its list or its terminator.
    const int slot = slots[0] + 1;
    const int position = slot % take;
    double next_value = qm_nan();
    int next_column = QM_TOPK_EMPTY_COLUMN;
    if (column != QM_TOPK_EMPTY_COLUMN && position != 0) {
      if (position == 1) {
        next_value = second_values[(u64)(slot / take) * threads];
        next_column = second_columns[(u64)(slot / take) * threads];
      } else {
        next_value = row_values[(u64)slot * stride];
        next_column = row_columns[(u64)slot * stride];
      }
    }
    qm_topk_sift_down<false, true>(values, columns, slots, threads, splits, 0, next_value, next_column, slot,
                                   root_value, root_column);
  }
}
QM_REGISTER_KERNEL(quillmere_topk_merge_f64)

// The split scan: block split * tiles + tile, one warp, reads columns [split * split_cols,
// (split + 1) * split_cols) of tile `tile`'s rows, a thread per row, so the warp reads 32
// neighbouring rows of one column; four columns at a time, for loads in flight. A thread
// keeps the candidates after the previous rounds' last entry and not after its row's
// threshold in a counted sorted list of at most `take` (the threshold keeps it short),
// then writes it, entry r to (split * take + r) * rows + i of part_values / part_columns,
// and the terminator after it when there is room. The splits give the device its blocks,
// so no thread shares a row's list, and no thread waits on another: the launch has no
// barrier, and quillmere_topk_merge_f64 merges the rows' lists after it.
//
// On an A100 (419 rows x 20,000 candidates, 78 splits of 257): 14 tiles x 78 = 1,092
// one-warp blocks with 4 loads of 256 B in flight a thread. Shared memory holds only the
// lists: 3.8 KB a block at k = 10 (all 1,092 resident, ~10 an SM: 1.1 MB in flight, more
// than 1.5 TB/s needs), 19 KB at k = 50 (8 an SM: 864 resident, 0.9 MB in flight, then a
// short tail): the 67 MB block in ~50-60 µs against a 45 µs limit.
extern "C" __global__ void quillmere_topk_split_f64(const double* dist, const int* index_out,
                                                    const double* distance_out, const double* bound_values,
                                                    const int* bound_columns, double* part_values, int* part_columns,
                                                    int rows, int cols, int take, int first, int row_offset, int self,
                                                    int split_cols) {
  QM_DYNAMIC_SHARED(unsigned char, shared);
  const int threads = (int)blockDim.x;
  const int t = (int)threadIdx.x;
  const int tiles = (int)(((i64)rows + threads - 1) / threads);
  const int split = (int)blockIdx.x / tiles;
  const int tile = (int)blockIdx.x - split * tiles;
  const i64 i = (i64)tile * threads + t;
  if (i >= (i64)rows) return;
  qm_topk_split_scan(dist, index_out, distance_out, bound_values, bound_columns, part_values, part_columns, shared,
                     i, rows, cols, take, first, row_offset, self, split_cols, split);
}
QM_REGISTER_KERNEL(quillmere_topk_split_f64)
