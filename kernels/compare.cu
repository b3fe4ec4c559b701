// Comparison and logic with R's missing-value rules, into R logicals (0, 1, NA in integer
// storage), for one op code:
//   0 ==, 1 !=, 2 <, 3 <=, 4 >, 5 >=, 6 &, 7 |   (two operands, recycled as in elementwise.cu)
//   8 !, 9 is.na, 10 is.nan, 11 is.finite, 12 is.infinite   (`a` alone)
// Any NaN is missing in a comparison; R's NA is told from other NaNs by its low word.
#include "kernel_support.h"
#include "r_values.h"
#include "recycle.h"

template <class T>
__device__ __forceinline__ bool qm_missing(T x) {
  return qm_isnan(x);
}
template <>
__device__ __forceinline__ bool qm_missing<int>(int x) {
  return x == QM_NA_INTEGER;
}

// is.nan: a NaN that is not R's NA. float32 cannot hold R's NA, so all its NaNs count.
template <class T>
__device__ __forceinline__ bool qm_not_a_number(T x) {
  return qm_isnan(x);
}
template <>
__device__ __forceinline__ bool qm_not_a_number<double>(double x) {
  return qm_isnan(x) && (unsigned)__builtin_bit_cast(u64, x) != 1954u;
}
template <>
__device__ __forceinline__ bool qm_not_a_number<int>(int) {
  return false;
}

template <class T>
__device__ __forceinline__ bool qm_infinite(T x) {
  return !qm_isnan(x) && !qm_isfinite(x);
}
template <>
__device__ __forceinline__ bool qm_infinite<int>(int) {
  return false;
}

// A value as R's logical: NA when missing, else whether it is nonzero.
template <class T>
__device__ __forceinline__ int qm_as_logical(T x) {
  return qm_missing(x) ? QM_NA_INTEGER : (x != (T)0 ? QM_TRUE : QM_FALSE);
}

template <class T>
__device__ __forceinline__ int qm_compare(T x, T y, int op) {
  if (op == 6 || op == 7) {
    const int lx = qm_as_logical(x), ly = qm_as_logical(y);
    const int decisive = op == 6 ? QM_FALSE : QM_TRUE;  // FALSE decides &, TRUE decides |
    if (lx == decisive || ly == decisive) return decisive;
    return (lx == QM_NA_INTEGER || ly == QM_NA_INTEGER) ? QM_NA_INTEGER : 1 - decisive;
  }
  if (qm_missing(x) || qm_missing(y)) return QM_NA_INTEGER;
  bool r;
  switch (op) {
    case 0: r = x == y; break;
    case 1: r = x != y; break;
    case 2: r = x < y; break;
    case 3: r = x <= y; break;
    case 4: r = x > y; break;
    default: r = x >= y; break;
  }
  return r ? QM_TRUE : QM_FALSE;
}

template <class T>
__device__ __forceinline__ int qm_test(T x, int op) {
  switch (op) {
    case 8: return qm_missing(x) ? QM_NA_INTEGER : (x == (T)0 ? QM_TRUE : QM_FALSE);
    case 9: return qm_missing(x) ? QM_TRUE : QM_FALSE;
    case 10: return qm_not_a_number(x) ? QM_TRUE : QM_FALSE;
    case 11: return (!qm_missing(x) && !qm_infinite(x)) ? QM_TRUE : QM_FALSE;
    default: return qm_infinite(x) ? QM_TRUE : QM_FALSE;
  }
}

#define QM_COMPARE_KERNEL(name, T)                                                                  \
  extern "C" __global__ void name(const T* a, const T* b, int* out, double scalar, u64 n,           \
                                  u64 b_length, u64 b_step, int op, int mode) {                     \
    u64 i = qm_first_index();                                                                        \
    if (i >= n) return;                                                                              \
    const u64 stride = qm_grid_stride();                                                             \
    if (op >= 8) {                                                                                   \
      for (; i < n; i += stride) out[i] = qm_test(a[i], op);                                         \
      return;                                                                                        \
    }                                                                                                \
    const bool use_scalar = (mode & 1) != 0, swapped = (mode & 2) != 0;                              \
    const T value = qm_from_double<T>(scalar);                                                       \
    QmRecycled k(use_scalar ? 0 : i, b_length, b_step);                                              \
    for (; i < n; i += stride) {                                                                     \
      const T x = a[i];                                                                              \
      const T y = use_scalar ? value : b[k.j];                                                       \
      out[i] = swapped ? qm_compare(y, x, op) : qm_compare(x, y, op);                                \
      k.advance();                                                                                   \
    }                                                                                                \
  }                                                                                                  \
  QM_REGISTER_KERNEL(name)

QM_COMPARE_KERNEL(quillmere_compare_f64, double)
QM_COMPARE_KERNEL(quillmere_compare_f32, float)
QM_COMPARE_KERNEL(quillmere_compare_i32, int)

#undef QM_COMPARE_KERNEL
