// Element-wise arithmetic with R's recycling and R's rules, for one op code:
//   0 +, 1 -, 2 *, 3 /, 4 ^, 5 %%, 6 %/%, 7 pmax, 8 pmin, 9 pmax(na.rm), 10 pmin(na.rm).
// `a` has n values. The other operand is `b` recycled over its b_length values, or the
// value `scalar` (mode bit 1), which no full-size buffer ever holds. Mode bit 2 swaps the
// sides: the result is op(b, a). Integer kernels do + - * %% %/% pmax pmin; a result outside
// R's integer range becomes NA and sets *overflow (R warns then). arith_i32_f64 reads an
// integer `a` as doubles (NA as R's NA), so that an integer tensor meets a double operand
// without a converted copy of itself.
#include "kernel_support.h"
#include "r_values.h"
#include "recycle.h"

// R's x %% y for doubles (its myfmod): the sign of y, NaN for y == 0, x itself (or x + y
// for opposite signs) when y is so large that x / y loses x. The residual is taken with one
// rounding (fma) where R uses long double.
__device__ __forceinline__ double qm_r_mod(double x, double y) {
  if (y == 0.0) return qm_nan();
  if (qm_isnan(x)) return x;
  if (qm_isnan(y)) return y;
  if (qm_fabs(y) * 2.220446049250313e-16 > 1.0 && qm_isfinite(x) && qm_fabs(x) <= qm_fabs(y)) {
    if (qm_fabs(x) == qm_fabs(y)) return 0.0;
    return ((x < 0 && y > 0) || (y < 0 && x > 0)) ? x + y : x;
  }
  const double q = x / y;
  const double residual = qm_fma(-qm_round_down(q), y, x);
  const double k = qm_round_down(residual / y);
  return k == 0.0 ? residual : qm_fma(-k, y, residual);
}

// R's x %/% y for doubles (its myfloor).
__device__ __forceinline__ double qm_r_div(double x, double y) {
  if (qm_isnan(x)) return x;
  if (qm_isnan(y)) return y;
  const double q = x / y;
  if (y == 0.0 || qm_fabs(q) * 2.220446049250313e-16 > 1.0 || !qm_isfinite(q)) return q;
  if (qm_fabs(q) < 1.0) return q < 0 ? -1.0 : (((x < 0 && y > 0) || (x > 0 && y < 0)) ? -1.0 : 0.0);
  const double fq = qm_round_down(q);
  return fq + qm_round_down(qm_fma(-fq, y, x) / y);
}

// pmax / pmin as R's loop does them: without na.rm a NaN on the right wins, then one on the
// left; with na.rm a NaN gives way to the other value.
template <class T>
__device__ __forceinline__ T qm_r_extreme(T x, T y, bool larger, bool na_rm) {
  if (na_rm) {
    if (qm_isnan(x)) return y;
    if (qm_isnan(y)) return x;
  } else {
    if (qm_isnan(y)) return y;
    if (qm_isnan(x)) return x;
  }
  return (larger ? y > x : y < x) ? y : x;
}

// R's x ^ y (its R_pow): 1 when x is 1 or y is 0, whatever the other; R's own answers at
// zero and the infinities, where C's pow differs (NaN for a negative base to an infinite
// power, and for -Inf to a power that is not a whole number). When both are missing R's
// answer is y's (NaN ^ NA is NA, NA ^ NaN is NaN), so y is looked at first.
template <class T>
__device__ __forceinline__ T qm_r_pow(T x, T y) {
  if (x == (T)1 || y == (T)0) return (T)1;
  if (qm_isnan(y)) return y;
  if (qm_isnan(x)) return x;
  if (x == (T)0) return y > (T)0 ? (T)0 : (T)qm_inf();
  if (qm_isfinite(x) && qm_isfinite(y)) return qm_pow(x, y);
  if (!qm_isfinite(x)) {
    if (x > (T)0) return y < (T)0 ? (T)0 : (T)qm_inf();
    if (qm_isfinite(y) && (double)y == qm_round_down((double)y)) {
      return y < (T)0 ? (T)0 : (qm_r_mod((double)y, 2.0) != 0.0 ? x : -x);
    }
  }
  if (!qm_isfinite(y) && x >= (T)0) {
    if (y > (T)0) return x >= (T)1 ? (T)qm_inf() : (T)0;
    return x < (T)1 ? (T)qm_inf() : (T)0;
  }
  return (T)qm_nan();
}

template <class T>
__device__ __forceinline__ T qm_arith(T x, T y, int op, bool& overflow) {
  if (op == 4) return qm_r_pow(x, y);
  if (op <= 3) return qm_binary(x, y, op);
  if (op == 5) return (T)qm_r_mod((double)x, (double)y);
  if (op == 6) return (T)qm_r_div((double)x, (double)y);
  return qm_r_extreme(x, y, op == 7 || op == 9, op >= 9);
}

// R's integer arithmetic: NA in, NA out; results beyond +-(2^31 - 1) are NA with a warning.
template <>
__device__ __forceinline__ int qm_arith<int>(int x, int y, int op, bool& overflow) {
  const bool na_rm = op >= 9;
  if (x == QM_NA_INTEGER || y == QM_NA_INTEGER) {
    if (na_rm) return x == QM_NA_INTEGER ? y : x;
    return QM_NA_INTEGER;
  }
  long long z;
  switch (op) {
    case 0: z = (long long)x + y; break;
    case 1: z = (long long)x - y; break;
    case 2: z = (long long)x * y; break;
    case 5: {
      if (y == 0) return QM_NA_INTEGER;
      int r = x % y;
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      return r;
    }
    case 6: {
      if (y == 0) return QM_NA_INTEGER;
      int q = x / y;
      if (x % y != 0 && ((x < 0) != (y < 0))) q -= 1;
      return q;
    }
    case 7:
    case 9: return y > x ? y : x;
    default: return y < x ? y : x;
  }
  if (z > 2147483647LL || z < -2147483647LL) {
    overflow = true;
    return QM_NA_INTEGER;
  }
  return (int)z;
}

__device__ __forceinline__ double qm_int_as_double(int x) { return x == QM_NA_INTEGER ? qm_na_real() : (double)x; }
template <class T>
__device__ __forceinline__ T qm_same(T x) {
  return x;
}

#define QM_ARITH_KERNEL(name, TA, T, load)                                                        \
  extern "C" __global__ void name(const TA* a, const T* b, T* out, int* overflow, double scalar,  \
                                  u64 n, u64 b_length, u64 b_step, int op, int mode) {            \
    u64 i = qm_first_index();                                                                      \
    if (i >= n) return;                                                                            \
    const u64 stride = qm_grid_stride();                                                           \
    const bool use_scalar = (mode & 1) != 0, swapped = (mode & 2) != 0;                            \
    const T value = qm_from_double<T>(scalar);                                                     \
    QmRecycled k(use_scalar ? 0 : i, b_length, b_step);                                            \
    bool overflowed = false;                                                                       \
    for (; i < n; i += stride) {                                                                   \
      const T x = load(a[i]);                                                                      \
      const T y = use_scalar ? value : b[k.j];                                                     \
      out[i] = swapped ? qm_arith<T>(y, x, op, overflowed) : qm_arith<T>(x, y, op, overflowed);    \
      k.advance();                                                                                 \
    }                                                                                              \
    if (overflowed) atomicExch(overflow, 1);                                                       \
  }                                                                                                \
  QM_REGISTER_KERNEL(name)

QM_ARITH_KERNEL(quillmere_arith_f64, double, double, qm_same)
QM_ARITH_KERNEL(quillmere_arith_f32, float, float, qm_same)
QM_ARITH_KERNEL(quillmere_arith_i32, int, int, qm_same)
QM_ARITH_KERNEL(quillmere_arith_i32_f64, int, double, qm_int_as_double)

#undef QM_ARITH_KERNEL
