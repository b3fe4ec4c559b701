// Matrix transpose, one thread per source value: target[c + cols * r] = source[r + rows * c].
#include "kernel_support.h"

#define QM_TRANSPOSE_KERNEL(name, T)                                                      \
  extern "C" __global__ void name(const T* source, T* target, int rows, int cols) {       \
    const u64 n = (u64)rows * (u64)cols;                                                  \
    const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;                             \
    if (i >= n) return;                                                                   \
    const u64 r = i % (u64)rows;                                                          \
    const u64 c = i / (u64)rows;                                                          \
    target[c + (u64)cols * r] = source[i];                                                \
  }                                                                                       \
  QM_REGISTER_KERNEL(name)

QM_TRANSPOSE_KERNEL(quillmere_transpose_f64, double)
QM_TRANSPOSE_KERNEL(quillmere_transpose_f32, float)
QM_TRANSPOSE_KERNEL(quillmere_transpose_i32, int)

#undef QM_TRANSPOSE_KERNEL
