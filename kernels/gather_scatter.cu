// Gather (output[t] = source[index[t]]) and scatter (output[target[t]] =
// replacement[source_index[t]]), one thread per index. When a scatter names one target
// twice, whichever thread writes last wins.
#include "kernel_support.h"

#define QM_GATHER_KERNEL(name, T)                                                         \
  extern "C" __global__ void name(const T* source, const int* index, T* output, u64 m) {  \
    const u64 t = blockIdx.x * (u64)blockDim.x + threadIdx.x;                             \
    if (t >= m) return;                                                                   \
    output[t] = source[index[t]];                                                         \
  }                                                                                       \
  QM_REGISTER_KERNEL(name)

#define QM_SCATTER_KERNEL(name, T)                                                               \
  extern "C" __global__ void name(T* output, const int* target, const T* replacement,           \
                                  const int* source_index, u64 m) {                              \
    const u64 t = blockIdx.x * (u64)blockDim.x + threadIdx.x;                                    \
    if (t >= m) return;                                                                          \
    output[target[t]] = replacement[source_index[t]];                                            \
  }                                                                                              \
  QM_REGISTER_KERNEL(name)

QM_GATHER_KERNEL(quillmere_gather_f64, double)
QM_GATHER_KERNEL(quillmere_gather_f32, float)
QM_GATHER_KERNEL(quillmere_gather_i32, int)
QM_SCATTER_KERNEL(quillmere_scatter_f64, double)
QM_SCATTER_KERNEL(quillmere_scatter_f32, float)
QM_SCATTER_KERNEL(quillmere_scatter_i32, int)

#undef QM_GATHER_KERNEL
#undef QM_SCATTER_KERNEL
