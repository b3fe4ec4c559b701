#include "linalg/center_scale.h"

#include "launch_layout.h"

void launch_center_scale(const CenterScaleKernel& kernel, CUdeviceptr input, CUdeviceptr work, CUdeviceptr center,
                         CUdeviceptr scale, int32_t n, int32_t p) {
  const uint64_t n64 = static_cast<uint64_t>(n);
  const uint64_t p64 = static_cast<uint64_t>(p);
  if (n64 * p64 == 0) return;
  const uint64_t blocks_per_column = (n64 + QM_CENTER_SCALE_ROWS - 1) / QM_CENTER_SCALE_ROWS;
  launch_shaped(kernel, shape_over(p64 * blocks_per_column * QM_LAYOUT_THREADS), input, work, center, scale, n, p);
}
