// work = (input - center) / scale for each column of a column-major n x p matrix, shared by
// PCA, scale() and the covariances.
#pragma once

#include <cstdint>

#include "runtime/kernels.h"

using CenterScaleKernel = decltype(resolve(kernels::center_scale_f64));

// Launches the kernel with its own geometry (blocks over QM_CENTER_SCALE_ROWS rows of one
// column, launch_layout.h); nothing for an empty matrix. The caller resolves the kernel
// before it allocates.
void launch_center_scale(const CenterScaleKernel& kernel, CUdeviceptr input, CUdeviceptr work, CUdeviceptr center,
                         CUdeviceptr scale, int32_t n, int32_t p);
