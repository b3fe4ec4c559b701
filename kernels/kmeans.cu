// Lloyd's k-means steps on the device. Centres are k x d column-major; cluster numbers are
// 1-based.
#include "kernel_support.h"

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

extern "C" __global__ void quillmere_kmeans_count_i32(const int* assignments, int* counts, int n) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (i >= (u64)n) return;
  atomicAdd(&counts[assignments[i] - 1], 1);
}
QM_REGISTER_KERNEL(quillmere_kmeans_count_i32)

// One thread per value of x: value (i, j) is added to coordinate j of row i's cluster.
extern "C" __global__ void quillmere_kmeans_accumulate_f64(const double* x, const int* assignments, double* sums, int n,
                                                           int d, int k) {
  const u64 e = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (e >= (u64)n * (u64)d) return;
  const u64 i = e % (u64)n;
  const u64 j = e / (u64)n;
  const u64 c = (u64)(assignments[i] - 1);
  atomicAdd(&sums[c + j * (u64)k], x[e]);
}
QM_REGISTER_KERNEL(quillmere_kmeans_accumulate_f64)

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
