// ifelse(test, yes, no) on the device: test holds R logicals (0, 1, NA); yes and no are each
// recycled over their lengths, or a value (mode bit 1 for yes, bit 2 for no). A missing
// test gives the missing value of the result's type.
#include "kernel_support.h"
#include "r_values.h"
#include "recycle.h"

template <class T>
__device__ __forceinline__ T qm_missing_value() {
  return (T)qm_na_real();
}
template <>
__device__ __forceinline__ int qm_missing_value<int>() {
  return QM_NA_INTEGER;
}

#define QM_IFELSE_KERNEL(name, T)                                                                   \
  extern "C" __global__ void name(const int* test, const T* yes, const T* no, T* out, double yes_value, \
                                  double no_value, u64 n, u64 yes_length, u64 yes_step, u64 no_length, \
                                  u64 no_step, int mode) {                                          \
    u64 i = qm_first_index();                                                                        \
    if (i >= n) return;                                                                              \
    const u64 stride = qm_grid_stride();                                                             \
    const bool yes_scalar = (mode & 1) != 0, no_scalar = (mode & 2) != 0;                            \
    const T yes_constant = qm_from_double<T>(yes_value), no_constant = qm_from_double<T>(no_value);  \
    QmRecycled y(yes_scalar ? 0 : i, yes_length, yes_step);                                          \
    QmRecycled z(no_scalar ? 0 : i, no_length, no_step);                                             \
    for (; i < n; i += stride) {                                                                     \
      const int t = test[i];                                                                         \
      T r;                                                                                           \
      if (t == QM_NA_INTEGER) r = qm_missing_value<T>();                                             \
      else if (t != 0) r = yes_scalar ? yes_constant : yes[y.j];                                     \
      else r = no_scalar ? no_constant : no[z.j];                                                    \
      out[i] = r;                                                                                    \
      y.advance();                                                                                   \
      z.advance();                                                                                   \
    }                                                                                                \
  }                                                                                                  \
  QM_REGISTER_KERNEL(name)

QM_IFELSE_KERNEL(quillmere_ifelse_f64, double)
QM_IFELSE_KERNEL(quillmere_ifelse_f32, float)
QM_IFELSE_KERNEL(quillmere_ifelse_i32, int)

#undef QM_IFELSE_KERNEL
