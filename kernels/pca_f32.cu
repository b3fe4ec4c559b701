// Standardising the columns of a column-major float32 matrix for PCA. The statistics are
// those of a float64 matrix (pca.cu, column_partials.cu), every value widened to double
// first: means and variances of float32 data summed in float32 would lose about log2(n)
// bits. The centre and scale stay doubles; only the standardised copy is float32, the
// matrix the float32 products read.
#include "kernel_support.h"
#include "launch_layout.h"

extern "C" __global__ void quillmere_center_scale_f32(const float* input, float* work, const double* center,
                                                      const double* scale, int n, int p) {
  qm_center_scale(input, work, center, scale, n, p);
}
QM_REGISTER_KERNEL(quillmere_center_scale_f32)
