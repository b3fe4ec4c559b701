#include "linalg/column_sums.h"

#include <algorithm>

#include "launch_layout.h"

namespace {

// Bytes a thread of the first pass loads in a round (QM_PARTIAL_ROUND_BYTES), and how many
// partials a thread of a fold adds: four rounds of doubles, so that each fold shrinks the
// partials 32-fold and a million rows need four folds.
constexpr int kRoundBytes = 64;
constexpr int kFoldFanIn = 32;
constexpr int kSumMode = 0;
constexpr uint64_t kMostGridRows = 65535;

void launch_partials(const ColumnPartialsKernel& kernel, CUdeviceptr input, CUdeviceptr center, CUdeviceptr sums,
                     CUdeviceptr counts, CUdeviceptr varies, int32_t rows, int32_t cols, int32_t parts, int mode) {
  const int lanes = qm_part_lanes(parts);
  const uint64_t per_block = static_cast<uint64_t>(QM_LAYOUT_THREADS / lanes);
  LaunchShape shape{static_cast<unsigned>((static_cast<uint64_t>(parts) + lanes - 1) / lanes), QM_LAYOUT_THREADS, 0};
  shape.grid_y = static_cast<unsigned>(std::min(kMostGridRows, (static_cast<uint64_t>(cols) + per_block - 1) / per_block));
  launch_shaped(kernel, shape, input, center, sums, counts, varies, rows, cols, parts, mode);
}

}  // namespace

ColumnPartials resolve_column_partials(DType dtype) {
  const auto fold = resolve(kernels::column_partials_f64);
  if (dtype == DType::Float32) return {resolve(kernels::column_partials_f32), fold, 4};
  return {fold, fold, 8};
}

ColumnTotals column_sums(const ColumnPartials& partials, CUdeviceptr input, int32_t rows, int32_t cols,
                         ColumnSum what, CUdeviceptr center, CUdeviceptr varies) {
  const bool counted = what == ColumnSum::PresentValues || what == ColumnSum::PresentSquares;
  const uint64_t cols64 = static_cast<uint64_t>(cols);
  ColumnTotals totals;
  if (rows == 0 || cols == 0) {
    totals.sums = std::make_unique<DeviceBuffer>(cols64, sizeof(double));
    totals.counts = std::make_unique<DeviceBuffer>(counted ? cols64 : 0, sizeof(double));
    zero_doubles(totals.sums->ptr(), cols64);
    if (counted) zero_doubles(totals.counts->ptr(), cols64);
    return totals;
  }
  int32_t parts = qm_column_parts(rows, cols, kRoundBytes / partials.value_bytes);
  totals.sums = std::make_unique<DeviceBuffer>(cols64 * static_cast<uint64_t>(parts), sizeof(double));
  totals.counts = std::make_unique<DeviceBuffer>(counted ? cols64 * static_cast<uint64_t>(parts) : 0, sizeof(double));
  launch_partials(partials.first, input, center, totals.sums->ptr(), totals.counts->ptr(), varies, rows, cols, parts,
                  static_cast<int>(what));
  while (parts > 1) {
    const int32_t folded = (parts + kFoldFanIn - 1) / kFoldFanIn;
    auto sums = std::make_unique<DeviceBuffer>(cols64 * static_cast<uint64_t>(folded), sizeof(double));
    auto counts = std::make_unique<DeviceBuffer>(counted ? cols64 * static_cast<uint64_t>(folded) : 0, sizeof(double));
    // Counts fold as sums of their own.
    launch_partials(partials.fold, totals.sums->ptr(), 0, sums->ptr(), 0, 0, parts, cols, folded, kSumMode);
    if (counted) launch_partials(partials.fold, totals.counts->ptr(), 0, counts->ptr(), 0, 0, parts, cols, folded, kSumMode);
    totals.sums = std::move(sums);
    totals.counts = std::move(counts);
    parts = folded;
  }
  return totals;
}
