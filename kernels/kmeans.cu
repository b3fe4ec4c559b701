// Lloyd's k-means steps on the device. Centres are k x d column-major; cluster numbers are
// 1-based.
#include "kernel_support.h"
#include "launch_layout.h"

// Row i of a count x k distance block goes to its nearest centre. Equal distances go to the
// lowest centre, as R's kmeans() does; a NaN distance loses to any number, so a row still
// gets a cluster in 1..k when some distances are undefined.
extern "C" __global__ void quillmere_kmeans_assign_f64(const double* dist, int* assignments, double* min_distances,
                                                       int count, int k) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (i >= (u64)count) return;
  int best = 0;
  double best_distance = dist[i];
  for (int c = 1; c < k; ++c) {
    const double v = dist[i + (u64)c * (u64)count];
    if (v < best_distance || (qm_isnan(best_distance) && !qm_isnan(v))) {
      best = c;
      best_distance = v;
    }
  }
  assignments[i] = best + 1;
  min_distances[i] = best_distance;
}
QM_REGISTER_KERNEL(quillmere_kmeans_assign_f64)

// Counting and summing the rows of every cluster. A block takes a run of rows
// (launch_layout.h), adds them up in shared memory and then adds its totals to device
// memory, one atomic per cluster (and coordinate), so device memory sees a few atomics per
// block instead of one per row on a handful of hot words.

// The kernel is not told k: clusters 1..QM_KMEANS_SHARED_COUNTS are counted in shared
// memory and only those the block met are added out; any higher cluster adds directly.
extern "C" __global__ void quillmere_kmeans_count_i32(const int* assignments, int* counts, int n) {
  QM_SHARED(int, block_counts, QM_KMEANS_SHARED_COUNTS);
  const int t = (int)threadIdx.x;
  for (int c = t; c < QM_KMEANS_SHARED_COUNTS; c += QM_LAYOUT_THREADS) block_counts[c] = 0;
  __syncthreads();
  const u64 first = (u64)blockIdx.x * QM_KMEANS_COUNT_ROWS;
  const u64 end = (u64)n - first < QM_KMEANS_COUNT_ROWS ? (u64)n : first + QM_KMEANS_COUNT_ROWS;
  // A thread's rows are first + t, + QM_LAYOUT_THREADS, ...: all their clusters are loaded
  // before the first is counted.
  int cluster[QM_KMEANS_COUNT_THREAD_ROWS];
#pragma unroll
  for (int m = 0; m < QM_KMEANS_COUNT_THREAD_ROWS; ++m) {
    const u64 i = first + (u64)t + (u64)m * QM_LAYOUT_THREADS;
    cluster[m] = i < end ? assignments[i] - 1 : -1;
  }
#pragma unroll
  for (int m = 0; m < QM_KMEANS_COUNT_THREAD_ROWS; ++m) {
    const int c = cluster[m];
    if (c < 0) continue;
    if (c < QM_KMEANS_SHARED_COUNTS) {
      atomicAdd(&block_counts[c], 1);
    } else {
      atomicAdd(&counts[c], 1);
    }
  }
  __syncthreads();
  for (int c = t; c < QM_KMEANS_SHARED_COUNTS; c += QM_LAYOUT_THREADS) {
    const int members = block_counts[c];
    if (members != 0) atomicAdd(&counts[c], members);
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_kmeans_count_i32)

// Few clusters: thread t of block (chunk, j) walks rows chunk * QM_KMEANS_REGISTER_BLOCK_ROWS
// + t, + QM_LAYOUT_THREADS, ... of coordinate j (neighbouring threads on neighbouring rows)
// in rounds of QM_KMEANS_REGISTER_ROUND rows whose clusters and values are all loaded
// before any is added, adding each value to the one of its QM_KMEANS_REGISTER_CLUSTERS
// register sums that is its row's cluster (a predicated add per sum, no indexed array,
// which would live in local memory), then adds its k sums to device memory: one atomic per
// cluster a thread, and no shared memory or barrier on the way.
// A float32 matrix's values are widened: the sums are doubles either way (kmeans_f32.cu).
template <class T>
__device__ __forceinline__ void qm_kmeans_accumulate_in_registers(const T* x, const int* assignments, double* sums,
                                                                  int n, int d, int k) {
  const unsigned j = blockIdx.x % (unsigned)d;
  const u64 chunk = blockIdx.x / (unsigned)d;
  const u64 rows = (u64)n;
  const u64 start = chunk * QM_KMEANS_REGISTER_BLOCK_ROWS;
  const u64 first = start + threadIdx.x;
  const T* column = x + (u64)j * rows;
  double total[QM_KMEANS_REGISTER_CLUSTERS];
#pragma unroll
  for (int c = 0; c < QM_KMEANS_REGISTER_CLUSTERS; ++c) total[c] = 0.0;
  const u64 end = rows - start < QM_KMEANS_REGISTER_BLOCK_ROWS ? rows : start + QM_KMEANS_REGISTER_BLOCK_ROWS;
  for (u64 base = first; base < end; base += (u64)QM_KMEANS_REGISTER_ROUND * QM_LAYOUT_THREADS) {
    int cluster[QM_KMEANS_REGISTER_ROUND];
    double value[QM_KMEANS_REGISTER_ROUND];
#pragma unroll
    for (int m = 0; m < QM_KMEANS_REGISTER_ROUND; ++m) {
      const u64 i = base + (u64)m * QM_LAYOUT_THREADS;
      cluster[m] = i < end ? assignments[i] - 1 : -1;
      value[m] = i < end ? (double)column[i] : 0.0;
    }
    // "GCC unroll" is also what the host build (and so the simulator) honours: its sums
    // then stay in registers there too.
#pragma GCC unroll 4
    for (int m = 0; m < QM_KMEANS_REGISTER_ROUND; ++m) {
#pragma GCC unroll 16
      for (int c = 0; c < QM_KMEANS_REGISTER_CLUSTERS; ++c) total[c] += cluster[m] == c ? value[m] : 0.0;
    }
  }
  double* targets = sums + (u64)j * (u64)k;
#pragma unroll
  for (int c = 0; c < QM_KMEANS_REGISTER_CLUSTERS; ++c) {
    // A cluster the thread never met adds nothing.
    if (c < k && total[c] != 0.0) atomicAdd(&targets[c], total[c]);
  }
}

// Value (i, j) of x is added to coordinate j of row i's cluster. With at most
// QM_KMEANS_REGISTER_CLUSTERS clusters, sums are kept in registers (above). Otherwise a block takes
// QM_KMEANS_BLOCK_ROWS rows and a tile of qm_kmeans_coordinate_tile(d, k) coordinates,
// whose k x tile sums (cluster fastest) live in the launch's dynamic shared memory. Each
// thread holds QM_KMEANS_THREAD_ROWS rows (neighbouring threads on neighbouring rows) and
// first adds up, in registers, those of its rows that share a cluster, so shared memory
// sees one atomic per cluster a thread met rather than one per value. With more than
// QM_KMEANS_SHARED_VALUES clusters the targets are many and rarely shared, so rows add to
// device memory directly.
// A float32 matrix's values are widened before they are added (kmeans_f32.cu).
template <class T>
__device__ __forceinline__ void qm_kmeans_accumulate(const T* x, const int* assignments, double* sums, int n, int d,
                                                     int k) {
  // k is the same for every thread, so a whole block takes one path or the other.
  if (k <= QM_KMEANS_REGISTER_CLUSTERS) {
    qm_kmeans_accumulate_in_registers(x, assignments, sums, n, d, k);
    return;
  }
  const int tile = qm_kmeans_coordinate_tile(d, k);
  const unsigned tiles = ((unsigned)d + (unsigned)tile - 1) / (unsigned)tile;
  const unsigned chunk = blockIdx.x / tiles;
  const int j0 = (int)(blockIdx.x - chunk * tiles) * tile;
  const int width = d - j0 < tile ? d - j0 : tile;
  const u64 first = (u64)chunk * QM_KMEANS_BLOCK_ROWS + threadIdx.x;
  const u64 rows = (u64)n;
  const int t = (int)threadIdx.x;
  const T* columns = x + (u64)j0 * rows;
  double* targets = sums + (u64)j0 * (u64)k;

  if (k > QM_KMEANS_SHARED_VALUES) {
    for (int m = 0; m < QM_KMEANS_THREAD_ROWS; ++m) {
      const u64 i = first + (u64)m * QM_LAYOUT_THREADS;
      if (i >= rows) break;
      const u64 c = (u64)(assignments[i] - 1);
      for (int jj = 0; jj < width; ++jj) {
        atomicAdd(&targets[c + (u64)jj * (u64)k], (double)columns[i + (u64)jj * rows]);
      }
    }
    return;  // the whole block: k is the same for every thread
  }

  QM_DYNAMIC_SHARED(double, block_sums);
  const int values = k * width;
  for (int v = t; v < values; v += QM_LAYOUT_THREADS) block_sums[v] = 0.0;

  // Row m of this thread is first + m * QM_LAYOUT_THREADS. Bit m of `present`: the row is
  // inside x. Bits 4m.. of `leaders`: the first of the thread's rows in row m's cluster.
  // No arrays: they would live in local memory.
  unsigned present = 0;
  u64 leaders = 0;
  for (int m = 0; m < QM_KMEANS_THREAD_ROWS; ++m) {
    const u64 i = first + (u64)m * QM_LAYOUT_THREADS;
    if (i >= rows) break;
    present |= 1u << m;
    const int c = assignments[i];
    int leader = m;
    for (int q = 0; q < m; ++q) {
      if (assignments[first + (u64)q * QM_LAYOUT_THREADS] == c) {
        leader = q;
        break;
      }
    }
    leaders |= (u64)leader << (4 * m);
  }
  __syncthreads();

  for (int jj = 0; jj < width; ++jj) {
    const T* column = columns + (u64)jj * rows;
    // The next 8 threads read the following cache line of each of these rows.
    for (int m = 0; m < QM_KMEANS_THREAD_ROWS; ++m) {
      if ((present >> m) & 1u) QM_HOST_PREFETCH(column + first + (u64)m * QM_LAYOUT_THREADS + 8);
    }
    for (int m = 0; m < QM_KMEANS_THREAD_ROWS; ++m) {
      if (!((present >> m) & 1u) || (int)((leaders >> (4 * m)) & 15u) != m) continue;
      const u64 i = first + (u64)m * QM_LAYOUT_THREADS;
      double sum = (double)column[i];
      for (int f = m + 1; f < QM_KMEANS_THREAD_ROWS; ++f) {
        if (((present >> f) & 1u) && (int)((leaders >> (4 * f)) & 15u) == m) {
          sum += (double)column[first + (u64)f * QM_LAYOUT_THREADS];
        }
      }
      atomicAdd(&block_sums[(assignments[i] - 1) + jj * k], sum);
    }
  }
  __syncthreads();
  for (int v = t; v < values; v += QM_LAYOUT_THREADS) {
    const double total = block_sums[v];
    // A cluster the block never met adds nothing.
    if (total == 0.0) continue;
    const int jj = v / k;
    const int cluster = v - jj * k;
    atomicAdd(&targets[(u64)cluster + (u64)jj * (u64)k], total);
  }
}

extern "C" __global__ void quillmere_kmeans_accumulate_f64(const double* x, const int* assignments, double* sums, int n,
                                                           int d, int k) {
  qm_kmeans_accumulate(x, assignments, sums, n, d, k);
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_kmeans_accumulate_f64)

// New centres are the means of their rows. A cluster left without rows keeps its old centre
// (it may win rows back at the next assignment) instead of becoming 0/0. Movement is the
// absolute change of each coordinate, so the tolerance bounds how far any coordinate moved.
extern "C" __global__ void quillmere_kmeans_update_f64(const double* old_centres, const double* sums, const int* counts,
                                                       double* new_centres, double* movement, int k, int d) {
  const u64 e = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (e >= (u64)k * (u64)d) return;
  const int members = counts[e % (u64)k];
  const double centre = members > 0 ? sums[e] / (double)members : old_centres[e];
  new_centres[e] = centre;
  movement[e] = qm_fabs(centre - old_centres[e]);
}
QM_REGISTER_KERNEL(quillmere_kmeans_update_f64)
