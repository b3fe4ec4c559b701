// R's Math group, value by value, one kernel per element type with an operation code:
//  0 abs  1 sign  2 sqrt  3 floor  4 ceiling  5 trunc  6 round(digits = param)  7 exp
//  8 expm1  9 log  10 log1p  11 log2  12 log10  13 cos  14 sin  15 tan  16 tanh
//  17 log(x, base = param) (bases 2 and 10 come as 11 and 12, as R treats them)
// A NaN operand comes back bit for bit (NA stays NA, as R keeps it); a NaN the function
// makes from a number sets *nan_made, so the caller can warn "NaNs produced" as R does.
#include "kernel_support.h"
#include "r_values.h"

// 10^n by repeated squaring, 1 / 10^|n| for negative n: the same roundings as R's
// R_pow_di, which round() uses to scale.
__device__ __forceinline__ double qm_pow10_di(int n) {
  double x = 10.0;
  double xn = 1.0;
  const bool negative = n < 0;
  unsigned k = negative ? (unsigned)(-n) : (unsigned)n;
  while (k != 0) {
    if (k & 1u) xn *= x;
    k >>= 1;
    if (k != 0) x *= x;
  }
  return negative ? 1.0 / xn : xn;
}

// round(x, digits) as R 4 computes it: of the two decimal neighbours of x with `digits`
// decimals (floor and ceiling of x * 10^digits, scaled back) the nearer one, the even one on
// a tie; x unchanged when it holds no more digits than that; half-even rint for digits 0.
__device__ __forceinline__ double qm_round_digits(double x, double digits) {
  if (qm_isnan(digits)) return x + digits;
  if (!qm_isfinite(x) || digits > 323.0 || x == 0.0) return x;
  if (digits < -308.0) return 0.0;
  if (digits == 0.0) return qm_rint(x);
  const int dig = (int)qm_floor(digits + 0.5);
  const double sign = x < 0.0 ? -1.0 : 1.0;
  const double ax = x < 0.0 ? -x : x;
  // log10(ax) to within one unit, from the binary exponent alone.
  if (0.301029995663981195 * (0.5 + qm_logb(ax)) + dig > 15.0) return x;
  double pow10, x10, i10, down, up;
  if (dig <= 308) {
    pow10 = qm_pow10_di(dig);
    x10 = pow10 * ax;
    i10 = qm_floor(x10);
    down = i10 / pow10;
    up = qm_ceil(x10) / pow10;
  } else {  // 10^dig overflows: scale in two steps
    const double p10 = qm_pow10_di(dig - 308);
    pow10 = qm_pow10_di(308);
    x10 = (pow10 * ax) * p10;
    i10 = qm_floor(x10);
    down = i10 / pow10 / p10;
    up = qm_ceil(x10) / pow10 / p10;
  }
  const double du = up - ax;
  const double dd = ax - down;
  const bool odd = i10 - 2.0 * qm_floor(i10 * 0.5) == 1.0;
  return sign * ((du < dd || (du == dd && odd)) ? up : down);
}

// Sine, cosine and tangent: libdevice's for floats; doubles have a kernel of their own
// around qm_trig (kernel_math.h), whose argument reduction is the longest code of the family.
template <class T>
__device__ __forceinline__ T qm_unary_trig(T x, int op) {
  switch (op) {
    case 13: return qm_cos(x);
    case 14: return qm_sin(x);
    default: return qm_tan(x);
  }
}

template <class T, bool with_trig>
__device__ __forceinline__ T qm_unary(T x, int op, double param) {
  switch (op) {
    case 0: return qm_fabs(x);
    case 1: return x > (T)0 ? (T)1 : x < (T)0 ? (T)-1 : (T)0;  // sign(-0) is 0, as in R
    case 2: return qm_sqrt(x);
    case 3: return qm_floor(x);
    case 4: return qm_ceil(x);
    case 5: return qm_trunc(x);
    case 6: return (T)qm_round_digits((double)x, param);  // a decimal rule, so computed in double
    case 7: return qm_exp(x);
    case 8: return qm_expm1(x);
    case 9: return qm_log(x);
    case 10: return qm_log1p(x);
    case 11: return qm_log2(x);
    case 12: return qm_log10(x);
    case 16: return qm_tanh(x);
    case 17: return qm_log(x) / qm_log((T)param);  // log(x, base), as R divides
    default: return with_trig ? qm_unary_trig(x, op) : x;
  }
}

#define QM_UNARY_KERNEL(name, T, with_trig)                                                       \
  extern "C" __global__ void name(const T* in, T* out, int op, double param, int* nan_made, u64 n) { \
    const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;                                      \
    if (i >= n) return;                                                                            \
    const T x = in[i];                                                                             \
    if (qm_isnan(x)) {                                                                             \
      out[i] = x;                                                                                  \
      return;                                                                                      \
    }                                                                                              \
    const T y = qm_unary<T, with_trig>(x, op, param);                                              \
    if (qm_isnan(y)) atomicExch(nan_made, 1); /* only ever set */                                  \
    out[i] = y;                                                                                    \
  }                                                                                                \
  QM_REGISTER_KERNEL(name)

QM_UNARY_KERNEL(quillmere_unary_f64, double, false)
QM_UNARY_KERNEL(quillmere_unary_f32, float, true)

#undef QM_UNARY_KERNEL

// cos (13), sin (14) and tan (15) of doubles.
extern "C" __global__ void quillmere_unary_trig_f64(const double* in, double* out, int op, int* nan_made, u64 n) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (i >= n) return;
  const double x = in[i];
  if (qm_isnan(x)) {
    out[i] = x;
    return;
  }
  const double y = qm_trig(x, op);
  if (qm_isnan(y)) atomicExch(nan_made, 1);
  out[i] = y;
}
QM_REGISTER_KERNEL(quillmere_unary_trig_f64)

// Integers keep their type only under abs (op 0), as in R; the other functions take the
// values as doubles. NA stays NA.
extern "C" __global__ void quillmere_unary_i32(const int* in, int* out, int op, u64 n) {
  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;
  if (i >= n) return;
  const int x = in[i];
  out[i] = (x == QM_NA_INTEGER || op != 0 || x >= 0) ? x : -x;
}
QM_REGISTER_KERNEL(quillmere_unary_i32)
