// Fill: set the first n elements of a buffer to one value.
#include "kernel_support.h"

extern "C" __global__ void quillmere_fill_f64(double* out, double value, u64 n) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i] = value;
}
QM_REGISTER_KERNEL(quillmere_fill_f64)

extern "C" __global__ void quillmere_fill_i32(int* out, int value, u64 n) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i] = value;
}
QM_REGISTER_KERNEL(quillmere_fill_i32)
