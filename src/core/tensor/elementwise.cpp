// Element-wise arithmetic, comparison and ifelse with R's recycling. Each kernel strides over
// the values with a bounded grid, so that a thread carries its place in a recycled operand
// from one value to the next instead of dividing for each; a single value travels as a
// kernel argument.

#include <algorithm>
#include <cstring>
#include <string>

#include "memory/device_memory.h"
#include "runtime/kernels.h"
#include "tensor/tensor_ops.h"

namespace {

// Enough threads to fill a large GPU several times over; beyond that, each thread takes
// more values.
constexpr uint64_t kMaxBlocks = 2048;

LaunchShape strided_shape(uint64_t n) {
  const uint64_t blocks = std::min<uint64_t>((n + 255) / 256, kMaxBlocks);
  return {static_cast<unsigned>(blocks), 256, 0};
}

// Where a recycled operand starts and how far each thread's stride moves in it.
struct RecycleArgs {
  CUdeviceptr data = 0;
  uint64_t length = 1;
  uint64_t step = 0;
  bool scalar = true;
};

RecycleArgs recycle_args(const Recycled& operand, const LaunchShape& shape) {
  RecycleArgs args;
  if (operand.tensor == nullptr) return args;
  args.data = operand.tensor->data;
  args.length = operand.tensor->count;
  args.step = (static_cast<uint64_t>(shape.grid) * shape.block) % args.length;
  args.scalar = false;
  return args;
}

int32_t code_in(const char* text, const char* const* names, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (std::strcmp(text, names[i]) == 0) return i;
  }
  return -1;
}

}  // namespace

int32_t arith_operator_code(const char* text) {
  static const char* const names[] = {"+", "-", "*", "/", "^", "%%", "%/%", "pmax", "pmin", "pmax_na_rm", "pmin_na_rm"};
  return code_in(text, names, 11);
}

int32_t compare_operator_code(const char* text) {
  static const char* const names[] = {"==", "!=", "<", "<=", ">", ">=", "&", "|", "!",
                                      "is.na", "is.nan", "is.finite", "is.infinite"};
  return code_in(text, names, 13);
}

BufferOwner arith_tensor(const NativeBuffer& a, const Recycled& b, int32_t code, bool swapped, const Shape& shape,
                         DType dtype, bool* overflow) {
  // An integer tensor read as doubles (the host sees the same parameter list).
  const bool widened = a.dtype == DType::Int32 && dtype == DType::Float64;
  const auto kernel = resolve(widened ? kernels::arith_i32_f64
                                      : kernels::for_dtype(a.dtype, kernels::arith_f64, kernels::arith_f32,
                                                           kernels::arith_i32));
  // Only integer +, - and * can leave the integer range.
  const bool checks_overflow = dtype == DType::Int32 && code <= 2;
  DeviceBuffer flag(checks_overflow ? 1 : 0, sizeof(int32_t));
  if (checks_overflow) zero_ints(flag.ptr(), 1);
  BufferOwner result = alloc_buffer(dtype, shape.extents, a.count);
  const LaunchShape geometry = strided_shape(a.count);
  const RecycleArgs other = recycle_args(b, geometry);
  const int mode = (other.scalar ? 1 : 0) | (swapped ? 2 : 0);
  launch_shaped(kernel, geometry, a.data, other.data, result->data, flag.ptr(), b.value, a.count, other.length,
                other.step, code, mode);
  *overflow = false;
  if (checks_overflow) {
    *overflow = download_values<int32_t>(flag.ptr(), 1, "cuMemcpyDtoH(integer overflow flag)")[0] != 0;
  }
  return result;
}

BufferOwner compare_tensor(const NativeBuffer& a, const Recycled& b, int32_t code, bool swapped, const Shape& shape) {
  const auto kernel =
      resolve(kernels::for_dtype(a.dtype, kernels::compare_f64, kernels::compare_f32, kernels::compare_i32));
  BufferOwner result = alloc_buffer(DType::Int32, shape.extents, a.count);
  const LaunchShape geometry = strided_shape(a.count);
  const RecycleArgs other = recycle_args(code >= 8 ? Recycled{} : b, geometry);
  const int mode = (other.scalar ? 1 : 0) | (swapped ? 2 : 0);
  launch_shaped(kernel, geometry, a.data, other.data, result->data, b.value, a.count, other.length, other.step, code,
                mode);
  return result;
}

BufferOwner ifelse_tensor(const NativeBuffer& test, const Recycled& yes, const Recycled& no, DType dtype) {
  const auto kernel = resolve(kernels::for_dtype(dtype, kernels::ifelse_f64, kernels::ifelse_f32, kernels::ifelse_i32));
  BufferOwner result = alloc_buffer(dtype, test.shape, test.count);
  const LaunchShape geometry = strided_shape(test.count);
  const RecycleArgs y = recycle_args(yes, geometry);
  const RecycleArgs z = recycle_args(no, geometry);
  const int mode = (y.scalar ? 1 : 0) | (z.scalar ? 2 : 0);
  launch_shaped(kernel, geometry, test.data, y.data, z.data, result->data, yes.value, no.value, test.count, y.length,
                y.step, z.length, z.step, mode);
  return result;
}
