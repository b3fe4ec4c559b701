// The centre and scale of every column of a float64 or float32 matrix for PCA, as R's
// scale() works them out, from column sums (linalg/column_sums.h).
#pragma once

#include <cstdint>

#include "linalg/column_sums.h"

struct ColumnStatsKernels {
  ColumnPartials partials;
  decltype(resolve(kernels::column_stats_f64)) stats;
  decltype(resolve(kernels::fill_f64)) fill;
};
// Looks up the kernels for a Float64 or Float32 matrix, after the caller's own lookups.
ColumnStatsKernels resolve_column_stats(DType dtype);

// center: the mean (a constant column's own value, exactly), refined by the mean deviation
// from it as R's mean() does, or 0. scale: the standard deviation about the centre with the
// n - 1 divisor, or 1. Both are p doubles on the device.
void compute_column_stats(const ColumnStatsKernels& use, CUdeviceptr input, CUdeviceptr center, CUdeviceptr scale,
                          int32_t n, int32_t p, bool center_flag, bool scale_flag);
