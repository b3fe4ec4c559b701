// k-means centroid sums of a float32 matrix: every value is widened to double before it is
// added, so the centres (sums / counts) carry no float32 accumulation error however many
// rows a cluster has. The launch geometry and the ways of adding are those of
// quillmere_kmeans_accumulate_f64 (kmeans.cu), whose body this kernel shares. Assignment,
// counting and the update reuse the float64 kernels, as the distances and the centres the
// host keeps are doubles.
#include "kernel_support.h"
#include "launch_layout.h"

extern "C" __global__ void quillmere_kmeans_accumulate_f32(const float* x, const int* assignments, double* sums, int n,
                                                           int d, int k) {
  qm_kmeans_accumulate(x, assignments, sums, n, d, k);
}
QM_REGISTER_COOPERATIVE_KERNEL(quillmere_kmeans_accumulate_f32)
