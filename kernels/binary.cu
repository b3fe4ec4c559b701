// Element-wise arithmetic (0 +, 1 -, 2 *, 3 /, 4 ^) with R's rules for missing values: a
// NaN operand is passed through bit for bit (so NA stays NA rather than becoming the
// GPU's canonical NaN), and x^0 and 1^y are 1 whatever the other operand, as in R.
#include "kernel_support.h"

template <class T>
__device__ __forceinline__ T qm_binary(T a, T b, int op) {
  if (op == 4 && (a == (T)1 || b == (T)0)) return (T)1;
  if (qm_isnan(a)) return a;
  if (qm_isnan(b)) return b;
  switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return a / b;
    default: return qm_pow(a, b);
  }
}

#define QM_BINARY_KERNEL(name, T)                                                          \
  extern "C" __global__ void name(const T* a, const T* b, T* out, int op, u64 n) {         \
    const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;                              \
    if (i >= n) return;                                                                    \
    out[i] = qm_binary(a[i], b[i], op);                                                    \
  }                                                                                        \
  QM_REGISTER_KERNEL(name)

QM_BINARY_KERNEL(quillmere_binary_f64, double)
QM_BINARY_KERNEL(quillmere_binary_f32, float)

#undef QM_BINARY_KERNEL
