// Copies a run of consecutive rows of a column-major float32 matrix into a matrix of its
// own (count x cols, leading dimension count), one thread per copied value: the float32
// twin of quillmere_gather_rows_f64.
#include "kernel_support.h"

extern "C" __global__ void quillmere_gather_rows_f32(const float* src, float* dst, int rows, int cols, int start,
                                                     int count) {
  const u64 e = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (e >= (u64)count * (u64)cols) return;
  const u64 i = e % (u64)count;
  const u64 c = e / (u64)count;
  dst[e] = src[(u64)start + i + c * (u64)rows];
}
QM_REGISTER_KERNEL(quillmere_gather_rows_f32)
