// k-means centroid sums of a float32 matrix: every value is widened to double before it is
// added, so the centres (sums / counts) carry no float32 accumulation error however many
// rows a cluster has. The launch geometry and the two ways of adding are those of
// quillmere_kmeans_accumulate_f64 (kmeans.cu): with few clusters, sums in registers, one
// block per coordinate and run of rows; otherwise a block per run of rows and tile of
// coordinates, its k x tile sums in dynamic shared memory (or straight to device memory
// when k is large). Assignment, counting and the update reuse the float64 kernels, as the
// distances and the centres the host keeps are doubles.
#include "kernel_support.h"
#include "launch_layout.h"

extern "C" __global__ void quillmere_kmeans_accumulate_f32(const float* x, const int* assignments, double* sums, int n,
                                                           int d, int k) {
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
  const float* columns = x + (u64)j0 * rows;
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

  // As in the float64 kernel: bit m of `present` marks row m of this thread inside x, bits
  // 4m.. of `leaders` the first of its rows in row m's cluster (no arrays, which would live
  // in local memory).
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
    const float* column = columns + (u64)jj * rows;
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
    if (total == 0.0) continue;
    const int jj = v / k;
    const int cluster = v - jj * k;
    atomicAdd(&targets[(u64)cluster + (u64)jj * (u64)k], total);
  }
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_kmeans_accumulate_f32)
