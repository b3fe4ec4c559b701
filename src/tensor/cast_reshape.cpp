// Changing a tensor's element type (a kernel into a new block) or its shape (a view over
// the same block, no copy).

#include <string>

#include "host/interrupt_check.h"
#include "host/parse.h"
#include "host/r_bridge.h"
#include "host/routines.h"
#include "memory/native_buffer.h"
#include "runtime/cublas_api.h"
#include "runtime/kernel_module.h"

SEXP C_quillmere_cuda_cast(SEXP handle, SEXP dtype_arg) {
  return routine_boundary([&]() -> SEXP {
    ensure_runtime();
    require_module();  // even when the dtype would not change
    NativeBuffer* source = get_buffer(handle);
    const DType target = parse_dtype(dtype_arg);
    if (target == source->dtype) return wrap_shared(source);

    const std::string name = std::string("quillmere_cast_") + dtype_suffix(source->dtype) + "_" + dtype_suffix(target);
    poll_user_interrupt();
    CUfunction kernel = get_kernel(name.c_str());
    BufferOwner result = alloc_buffer(target, source->shape, source->count);
    CUdeviceptr in = source->data;
    CUdeviceptr out = result->data;
    uint64_t n = source->count;
    void* params[] = {&in, &out, &n};
    launch_checked(kernel, name.c_str(), n, params);
    return wrap_buffer(std::move(result));
  });
}

SEXP C_quillmere_cuda_reshape(SEXP handle, SEXP shape_arg) {
  return routine_boundary([&]() -> SEXP {
    ensure_runtime();
    NativeBuffer* source = get_buffer(handle);
    const Shape shape = parse_shape(shape_arg);
    if (shape.count != source->count) raise_host_error("Native CUDA reshape must preserve the number of values.");
    if (shape.extents == source->shape) return wrap_shared(source);
    // A view of exactly the source's bytes, so reshaping a view keeps its offset.
    return wrap_buffer(make_view(*source, source->data, source->count, source->dtype, shape.extents));
  });
}
