// Broadcasting to a target shape, one thread per target value: each target coordinate maps
// to the source coordinate along dimensions the source has with more than one value.
#include "kernel_support.h"
#include "kernel_params.h"

#define QM_BROADCAST_KERNEL(name, T)                                                      \
  extern "C" __global__ void name(const T* source, T* target, BroadcastParams p, u64 n) { \
    const u64 t = blockIdx.x * (u64)blockDim.x + threadIdx.x;                             \
    if (t >= n) return;                                                                   \
    u64 rest = t;                                                                         \
    i64 offset = 0;                                                                       \
    for (int d = 0; d < p.ndim; ++d) {                                                    \
      const u64 extent = (u64)p.target_extents[d];                                        \
      const u64 coordinate = rest % extent;                                               \
      rest /= extent;                                                                     \
      if (p.source_extents[d] != 1) offset += (i64)coordinate * p.source_strides[d];      \
    }                                                                                     \
    target[t] = source[offset];                                                           \
  }                                                                                       \
  QM_REGISTER_KERNEL(name)

QM_BROADCAST_KERNEL(quillmere_broadcast_f64, double)
QM_BROADCAST_KERNEL(quillmere_broadcast_f32, float)
QM_BROADCAST_KERNEL(quillmere_broadcast_i32, int)

#undef QM_BROADCAST_KERNEL
