// Whole-tensor summaries: chunks of values per warp, enough of them to occupy a GPU, and a
// small record per chunk that the last block adds up.

#include "tensor/summary.h"

#include <algorithm>

#include "memory/device_memory.h"
#include "memory/dtype.h"
#include "runtime/kernels.h"

namespace {

// As for the sums: about 32 thousand threads for 8-byte values and twice that for 4-byte
// ones (the same bytes in flight), at least 64 values each, and at most 2,048 chunk
// records (96 KiB), which the last block's threads merge.
constexpr uint64_t kTargetThreads = 32768;
constexpr uint64_t kMinPerThread = 64;
constexpr uint64_t kMaxUnits = 2048;
constexpr uint64_t kMaxBlocks = 512;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

SummaryRecord summarize_tensor(const NativeBuffer& input, int op) {
  const auto kernel =
      resolve(kernels::for_dtype(input.dtype, kernels::summary_f64, kernels::summary_f32, kernels::summary_i32));
  const uint64_t n = input.count;
  const uint64_t lanes = QM_REDUCE_WARP_LANES;
  const uint64_t units_wanted =
      std::max<uint64_t>(1, std::min({kTargetThreads * 8 / dtype_size(input.dtype) / lanes, ceil_div(n, lanes * kMinPerThread), kMaxUnits}));
  const uint64_t chunk = ceil_div(ceil_div(n, units_wanted), lanes) * lanes;
  SummaryParams params{};
  params.n = static_cast<long long>(n);
  params.chunk = static_cast<long long>(chunk);
  params.units = static_cast<long long>(ceil_div(n, chunk));
  params.op = op;
  const uint64_t units = static_cast<uint64_t>(params.units);

  // The result record, the chunk records and the count of finished blocks.
  const uint64_t record_bytes = sizeof(SummaryRecord);
  DeviceBuffer scratch(units > 1 ? units + 2 : 1, record_bytes);
  const CUdeviceptr result = scratch.ptr();
  const CUdeviceptr partials = units > 1 ? result + record_bytes : 0;
  const CUdeviceptr blocks_done = units > 1 ? result + (units + 1) * record_bytes : 0;
  if (units > 1) zero_ints(blocks_done, 1);
  LaunchShape shape = shape_over(units * lanes);
  shape.grid = static_cast<unsigned>(std::min<uint64_t>(shape.grid, kMaxBlocks));
  launch_shaped(kernel, shape, input.data, partials, result, blocks_done, params);

  SummaryRecord record{};
  download_bytes(&record, result, record_bytes, "cuMemcpyDtoH(summary)");
  return record;
}
