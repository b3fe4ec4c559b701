#include "linalg/column_stats.h"

// The kernel's steps (kernels/pca.cu).
namespace {
constexpr int kMeanStep = 0;
constexpr int kRefineStep = 1;
constexpr int kScaleStep = 2;
}  // namespace

ColumnStatsKernels resolve_column_stats(DType dtype) {
  const auto& stats = dtype == DType::Float32 ? kernels::column_stats_f32 : kernels::column_stats_f64;
  return {resolve_column_partials(dtype), resolve(stats), resolve(kernels::fill_f64)};
}

void compute_column_stats(const ColumnStatsKernels& use, CUdeviceptr input, CUdeviceptr center, CUdeviceptr scale,
                          int32_t n, int32_t p, bool center_flag, bool scale_flag) {
  if (p == 0) return;
  const uint64_t p64 = static_cast<uint64_t>(p);
  if (center_flag) {
    DeviceBuffer varies(p64, sizeof(int32_t));
    zero_ints(varies.ptr(), p64);
    {
      const ColumnTotals sums = column_sums(use.partials, input, n, p, ColumnSum::Values, 0, varies.ptr());
      launch(use.stats, p64, input, sums.sums->ptr(), varies.ptr(), center, scale, n, p, kMeanStep);
    }
    const ColumnTotals deviations = column_sums(use.partials, input, n, p, ColumnSum::Deviations, center);
    launch(use.stats, p64, input, deviations.sums->ptr(), varies.ptr(), center, scale, n, p, kRefineStep);
  } else {
    launch(use.fill, p64, center, 0.0, p64);
  }
  if (scale_flag) {
    const ColumnTotals squares = column_sums(use.partials, input, n, p, ColumnSum::Squares, center);
    launch(use.stats, p64, input, squares.sums->ptr(), CUdeviceptr{0}, center, scale, n, p, kScaleStep);
  } else {
    launch(use.fill, p64, scale, 1.0, p64);
  }
}
