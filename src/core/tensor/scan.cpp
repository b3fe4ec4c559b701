// Whole-tensor scans: cumsum, cumprod, cummax, cummin, and the selection and assignment of
// logical masks. Each runs
// as chunk totals, one scan of the totals, and a pass that scans every chunk again from its
// starting value (kernels/scan.cu); blocks of 256 threads each take 2048 values.

#include <cstring>

#include "kernel_params.h"
#include "runtime/errors.h"
#include "runtime/kernels.h"
#include "tensor/tensor_ops.h"

namespace {
constexpr uint64_t kScanThreads = 256;
// Each of the 256 threads in a block covers 8 of the chunk's 2048 values.
constexpr uint64_t kScanChunk = 2048;

// One block per chunk. Results are vectors, whose extent is an int.
LaunchShape chunk_shape(uint64_t n) {
  if (n > 2147483647ULL) throw CoreError("Native CUDA kernel launch is too large.");
  // Rounds up, so 5000 values give 3 blocks, the last holding the remaining 904.
  const uint64_t blocks = (n + kScanChunk - 1) / kScanChunk;
  return {static_cast<unsigned>(blocks), static_cast<unsigned>(kScanThreads), 0};
}
// A single block of 256 threads, which scans the chunk totals in place.
constexpr LaunchShape kScanOneBlock{1, static_cast<unsigned>(kScanThreads), 0};

// Per-chunk counts of the mask's selected places, turned into each chunk's first rank; the
// grand total sits after them. Returns the total and whether the mask holds an NA.
struct MaskCounts {
  // Holds blocks + 1 int64 entries: one per chunk, then the grand total.
  DeviceBuffer offsets;
  int64_t total;
  bool has_na;
};
// Counts the mask chunk by chunk and scans the counts into starting ranks. The whole result is
// read back to the host before the caller allocates or launches anything else.
MaskCounts count_mask(const NativeBuffer& mask, bool select_na) {
  const auto count_kernel = resolve(kernels::mask_count_i32);
  const auto scan_kernel = resolve(kernels::scan_totals_count);
  const LaunchShape shape = chunk_shape(mask.count);
  const uint64_t blocks = shape.grid;
  MaskCounts counts{DeviceBuffer(blocks + 1, sizeof(int64_t)), 0, false};
  DeviceBuffer flag(1, sizeof(int32_t));
  // The NA flag starts at zero, so a nonzero value read back below was set by this count launch.
  zero_ints(flag.ptr(), 1);
  launch_shaped(count_kernel, shape, mask.data, counts.offsets.ptr(), flag.ptr(), select_na ? 1 : 0, mask.count);
  // Scans the per-chunk counts in place over `blocks` entries, which leaves each chunk's first
  // rank and the total in the extra slot.
  launch_shaped(scan_kernel, kScanOneBlock, counts.offsets.ptr(), blocks);
  // The total is the entry at index `blocks`, just past the chunk ranks.
  counts.total = download_values<int64_t>(counts.offsets.ptr() + blocks * sizeof(int64_t), 1,
                                          "cuMemcpyDtoH(mask count)")[0];
  counts.has_na = download_values<int32_t>(flag.ptr(), 1, "cuMemcpyDtoH(mask NA flag)")[0] != 0;
  return counts;
}
}  // namespace

// Three launches in a fixed order: chunk totals, one scan of them, then an apply pass that rescans
// each chunk from its scanned start.
CumsumResult cumsum_tensor(const NativeBuffer& x) {
  const LaunchShape shape = chunk_shape(x.count);
  const uint64_t blocks = shape.grid;
  const std::vector<int32_t> vector_shape{static_cast<int32_t>(x.count)};
  if (x.dtype == DType::Int32) {
    const auto totals_kernel = resolve(kernels::cumsum_totals_i32);
    const auto scan_kernel = resolve(kernels::scan_totals_i32);
    const auto apply_kernel = resolve(kernels::cumsum_apply_i32);
    // Integer totals use QmIntSum with one slot past the chunks, like the mask counts.
    DeviceBuffer totals(blocks + 1, sizeof(QmIntSum));
    DeviceBuffer overflow(1, sizeof(int32_t));
    BufferOwner result = alloc_buffer(x.dtype, vector_shape, x.count);
    // Cleared before the apply pass, which receives the flag; it is read back after that pass and
    // returned with the result.
    zero_ints(overflow.ptr(), 1);
    launch_shaped(totals_kernel, shape, x.data, totals.ptr(), x.count);
    launch_shaped(scan_kernel, kScanOneBlock, totals.ptr(), blocks);
    launch_shaped(apply_kernel, shape, x.data, totals.ptr(), result->data, overflow.ptr(), x.count);
    const bool overflowed = download_values<int32_t>(overflow.ptr(), 1, "cuMemcpyDtoH(cumsum overflow flag)")[0] != 0;
    return {std::move(result), overflowed};
  }
  const bool f64 = x.dtype == DType::Float64;
  const auto totals_kernel = resolve(f64 ? kernels::cumsum_totals_f64 : kernels::cumsum_totals_f32);
  // Float32 totals are also held as doubles, so one scan kernel serves both float types.
  const auto scan_kernel = resolve(kernels::scan_totals_f64);
  const auto apply_kernel = resolve(f64 ? kernels::cumsum_apply_f64 : kernels::cumsum_apply_f32);
  DeviceBuffer totals(blocks + 1, sizeof(double));
  DeviceBuffer unused_flag(1, sizeof(int32_t));  // floating sums never overflow into NA
  BufferOwner result = alloc_buffer(x.dtype, vector_shape, x.count);
  launch_shaped(totals_kernel, shape, x.data, totals.ptr(), x.count);
  launch_shaped(scan_kernel, kScanOneBlock, totals.ptr(), blocks);
  launch_shaped(apply_kernel, shape, x.data, totals.ptr(), result->data, unused_flag.ptr(), x.count);
  return {std::move(result), false};
}

BufferOwner masked_select(const NativeBuffer& x, const NativeBuffer& mask) {
  const auto kernel = resolve(
      kernels::for_dtype(x.dtype, kernels::masked_select_f64, kernels::masked_select_f32, kernels::masked_select_i32));
  // Passes true for select_na, where masked_assign passes false.
  MaskCounts counts = count_mask(mask, true);
  // When nothing is selected, this returns an empty BufferOwner without allocating a result or
  // launching the select kernel.
  if (counts.total == 0) return BufferOwner();
  const uint64_t total = static_cast<uint64_t>(counts.total);
  BufferOwner result = alloc_buffer(x.dtype, {static_cast<int32_t>(total)}, total);
  // The kernel gets the chunks' first ranks so that each chunk can place its selected values
  // independently.
  launch_shaped(kernel, chunk_shape(x.count), x.data, mask.data, counts.offsets.ptr(), result->data, x.count);
  return result;
}

MaskAssignResult masked_assign(const NativeBuffer& x, const NativeBuffer& mask, const NativeBuffer& value) {
  const auto kernel = resolve(
      kernels::for_dtype(x.dtype, kernels::masked_assign_f64, kernels::masked_assign_f32, kernels::masked_assign_i32));
  if (value.count > 2147483647ULL) throw CoreError("Native CUDA mask replacement is too long.");
  const int32_t length = static_cast<int32_t>(value.count);
  const LaunchShape shape = chunk_shape(x.count);
  // A single replacement value needs no ranks, so the count and the NA check are skipped and the
  // offsets pointer is 0.
  if (length == 1) {
    BufferOwner result = alloc_buffer(x.dtype, x.shape, x.count);
    launch_shaped(kernel, shape, x.data, mask.data, value.data, CUdeviceptr{0}, result->data, length, x.count);
    return {std::move(result), false};
  }
  MaskCounts counts = count_mask(mask, false);
  // The NA check applies only when there are several replacement values, after the counting pass.
  if (counts.has_na) throw CoreError("NAs are not allowed in subscripted assignments");
  BufferOwner result = alloc_buffer(x.dtype, x.shape, x.count);
  launch_shaped(kernel, shape, x.data, mask.data, value.data, counts.offsets.ptr(), result->data, length, x.count);
  // The flag is set when the selected count is not a multiple of the value length, e.g. 5 selected
  // places with 2 values give 5 % 2 = 1.
  return {std::move(result), counts.total % length != 0};
}

// Gives 0, 1 or 2 for the three names and -1 for any other; cumulative_tensor tests only for 0 and
// 2.
int32_t cumulative_operator_code(const char* name) {
  if (std::strcmp(name, "cumprod") == 0) return 0;
  if (std::strcmp(name, "cummax") == 0) return 1;
  if (std::strcmp(name, "cummin") == 0) return 2;
  return -1;
}

namespace {
// Totals, their scan and the apply pass of one operation; S is the state the chunks carry.
template <class S, class Totals, class Scan, class Apply>
BufferOwner run_cumulative(const NativeBuffer& x, DType result_dtype, int32_t flag, const Totals& totals_handle,
                           const Scan& scan_handle, const Apply& apply_handle) {
  const auto totals_kernel = resolve(totals_handle);
  const auto scan_kernel = resolve(scan_handle);
  const auto apply_kernel = resolve(apply_handle);
  const LaunchShape shape = chunk_shape(x.count);
  const uint64_t blocks = shape.grid;
  // Holds one slot of S per chunk with no extra slot past them, unlike cumsum's totals.
  DeviceBuffer totals(blocks, sizeof(S));
  BufferOwner result = alloc_buffer(result_dtype, {static_cast<int32_t>(x.count)}, x.count);
  // The same flag goes to the totals and apply kernels, so both passes treat the operation the
  // same way.
  launch_shaped(totals_kernel, shape, x.data, totals.ptr(), flag, x.count);
  launch_shaped(scan_kernel, kScanOneBlock, totals.ptr(), blocks);
  launch_shaped(apply_kernel, shape, x.data, totals.ptr(), result->data, flag, x.count);
  return result;
}
}  // namespace

// Code 0 runs products; any other code runs extremes, and only 2 selects the minimum.
BufferOwner cumulative_tensor(const NativeBuffer& x, int32_t code) {
  if (code == 0) {
    // R's cumprod of integers is a double vector.
    const DType result_dtype = x.dtype == DType::Int32 ? DType::Float64 : x.dtype;
    switch (x.dtype) {
      case DType::Float64:
        return run_cumulative<QmScaledProduct>(x, result_dtype, 0, kernels::cumprod_totals_f64,
                                               kernels::scan_totals_product, kernels::cumprod_apply_f64);
      case DType::Float32:
        return run_cumulative<QmScaledProduct>(x, result_dtype, 0, kernels::cumprod_totals_f32,
                                               kernels::scan_totals_product, kernels::cumprod_apply_f32);
      default:
        return run_cumulative<QmScaledProduct>(x, result_dtype, 0, kernels::cumprod_totals_i32,
                                               kernels::scan_totals_product, kernels::cumprod_apply_i32);
    }
  }
  // Becomes 1 for cummin and 0 otherwise, and is passed to the kernels as the flag.
  const int32_t minimum = code == 2 ? 1 : 0;
  switch (x.dtype) {
    case DType::Float64:
      // Extremes carry double state between chunks for all three input types, and the result keeps
      // the input's type.
      return run_cumulative<double>(x, x.dtype, minimum, kernels::cumextreme_totals_f64, kernels::scan_totals_extreme,
                                    kernels::cumextreme_apply_f64);
    case DType::Float32:
      return run_cumulative<double>(x, x.dtype, minimum, kernels::cumextreme_totals_f32, kernels::scan_totals_extreme,
                                    kernels::cumextreme_apply_f32);
    default:
      return run_cumulative<double>(x, x.dtype, minimum, kernels::cumextreme_totals_i32, kernels::scan_totals_extreme,
                                    kernels::cumextreme_apply_i32);
  }
}
