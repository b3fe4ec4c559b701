// Sums down the columns of a column-major float64 matrix, spread over many threads at any
// shape (kernels/column_partials.cu): partial sums, folded until one is left per column.
// The order of the additions depends on the shape alone, so results repeat exactly.
#pragma once

#include <cstdint>
#include <memory>

#include "memory/device_memory.h"
#include "memory/dtype.h"
#include "runtime/kernels.h"

// What is summed; the values match the kernel's modes.
enum class ColumnSum : int {
  Values = 0,          // x, marking varying columns when `varies` is given
  Deviations = 1,      // x - center[c]
  Squares = 2,         // (x - center[c])^2
  PresentValues = 3,   // x over the values that are not NaN, with their count
  PresentSquares = 4,  // (x - center[c])^2 over the deviations that are not NaN, with their count
};

// cols sums and, for the Present modes, cols counts (as doubles).
struct ColumnTotals {
  std::unique_ptr<DeviceBuffer> sums;
  std::unique_ptr<DeviceBuffer> counts;
};

using ColumnPartialsKernel = decltype(resolve(kernels::column_partials_f64));

// The kernel that reads the matrix (its element type's) and the one that folds the
// partials (always doubles).
struct ColumnPartials {
  ColumnPartialsKernel first;
  ColumnPartialsKernel fold;
  int value_bytes;
};
// Looks the kernels up for a Float64 or Float32 matrix.
ColumnPartials resolve_column_partials(DType dtype);

// varies: cols zeroed ints, or 0. A matrix of no rows sums to 0 with a count of 0. The
// caller resolves the kernels before it allocates.
ColumnTotals column_sums(const ColumnPartials& partials, CUdeviceptr input, int32_t rows, int32_t cols,
                         ColumnSum what, CUdeviceptr center = 0, CUdeviceptr varies = 0);
