// R's Math group on the device: one kernel per element type with an operation code.

#include <cstring>

#include "runtime/errors.h"
#include "runtime/kernels.h"
#include "tensor/tensor_ops.h"

namespace {
const char* const kUnaryNames[] = {"abs",  "sign", "sqrt",  "floor", "ceiling", "trunc", "round",
                                   "exp",  "expm1", "log",  "log1p", "log2",    "log10", "cos",
                                   "sin",  "tan",  "tanh",  "logbase"};

// The codes whose function can make a NaN out of a number: sqrt, the logarithms, and the
// trigonometric functions at infinity.
bool may_make_nan(int32_t code) { return code == 2 || (code >= 9 && code <= 15) || code == 17; }
bool is_trig(int32_t code) { return code >= 13 && code <= 15; }
}  // namespace

int32_t unary_operator_code(const char* name) {
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof kUnaryNames / sizeof kUnaryNames[0]); ++i) {
    if (std::strcmp(name, kUnaryNames[i]) == 0) return i;
  }
  return -1;
}

UnaryResult unary_tensor(const NativeBuffer& x, int32_t code, double param) {
  if (x.dtype == DType::Int32) {
    if (code != 0) throw CoreError("Native CUDA integer math must be promoted before execution.");
    const auto kernel = resolve(kernels::unary_i32);
    BufferOwner result = alloc_buffer(x.dtype, x.shape, x.count);
    launch(kernel, x.count, x.data, result->data, code, x.count);
    return {std::move(result), false};
  }
  if (x.dtype == DType::Float64 && is_trig(code)) {
    const auto kernel = resolve(kernels::unary_trig_f64);
    BufferOwner result = alloc_buffer(x.dtype, x.shape, x.count);
    DeviceBuffer flag(1, sizeof(int32_t));
    zero_ints(flag.ptr(), 1);
    launch(kernel, x.count, x.data, result->data, code, flag.ptr(), x.count);
    const bool made = download_values<int32_t>(flag.ptr(), 1, "cuMemcpyDtoH(unary NaN flag)")[0] != 0;
    return {std::move(result), made};
  }
  const auto kernel = resolve(x.dtype == DType::Float64 ? kernels::unary_f64 : kernels::unary_f32);
  BufferOwner result = alloc_buffer(x.dtype, x.shape, x.count);
  DeviceBuffer flag(1, sizeof(int32_t));
  zero_ints(flag.ptr(), 1);
  launch(kernel, x.count, x.data, result->data, code, param, flag.ptr(), x.count);
  bool made = false;
  if (may_make_nan(code)) made = download_values<int32_t>(flag.ptr(), 1, "cuMemcpyDtoH(unary NaN flag)")[0] != 0;
  return {std::move(result), made};
}
