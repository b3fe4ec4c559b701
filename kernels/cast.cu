// Casts between element types, one thread per value. Floating values become integers as
// as.integer() makes them (truncation; NaN, Inf and out-of-range values give NA); an integer
// NA becomes R's double NA (NaN in float32, which cannot hold R's marker).
#include "kernel_support.h"
#include "r_values.h"

#define QM_CAST_KERNEL(name, Source, Target, convert)                                   \
  extern "C" __global__ void name(const Source* source, Target* target, u64 n) {        \
    const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;                            \
    if (i >= n) return;                                                                  \
    const Source x = source[i];                                                          \
    target[i] = convert;                                                                 \
  }                                                                                      \
  QM_REGISTER_KERNEL(name)

QM_CAST_KERNEL(quillmere_cast_f64_f32, double, float, (float)x)
QM_CAST_KERNEL(quillmere_cast_f64_i32, double, int, qm_to_r_integer(x))
QM_CAST_KERNEL(quillmere_cast_f32_f64, float, double, (double)x)
QM_CAST_KERNEL(quillmere_cast_f32_i32, float, int, qm_to_r_integer(x))
QM_CAST_KERNEL(quillmere_cast_i32_f64, int, double, x == QM_NA_INTEGER ? qm_na_real() : (double)x)
QM_CAST_KERNEL(quillmere_cast_i32_f32, int, float,
               x == QM_NA_INTEGER ? (float)__builtin_nan("") : (float)x)

#undef QM_CAST_KERNEL
