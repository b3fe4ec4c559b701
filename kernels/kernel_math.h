// One spelling of each math function for kernels/: qm_<name>(double) and qm_<name>(float)
// resolve to libdevice (__nv_<name>, __nv_<name>f, linked by tools/build_ptx.sh) on the
// device and to <cmath> on the host, except cos, sin and tan of doubles, written here.
//
// Arithmetic parity. +, -, *, /, sqrt and fma are correctly rounded IEEE operations on a GPU
// and on the host alike, so a kernel gives the same bits in the PTX module as in its host
// twin as long as neither compiler fuses a multiply into an add on its own. Both builds
// therefore forbid contraction: tools/build_ptx.sh passes -ffp-contract=off (clang's CUDA
// default, "fast", fuses across statements, and PTX add/mul without .rn may still be fused
// by ptxas; with contraction off every one carries .rn), and simulator/launch compiles the
// twins with -ffp-contract=off. Where a kernel wants a fused multiply-add (accumulating
// products: one rounding instead of two, and one instruction on a GPU), it writes
// qm_fma(a, b, c) = a * b + c rounded once: fma.rn through libdevice on the device,
// std::fma on the host. tools/check_ptx_arithmetic.sh fails when the module holds an fma
// that no qm_fma or libdevice function wrote.
//
// Transcendentals are not correctly rounded, and the two builds take them from different
// libraries: libdevice on the device, the C library (glibc) in the host twins. Documented
// maximum errors, in ulps of the result, round to nearest:
//
//   function           libdevice   glibc x86-64   device vs host twin
//   log1p (double)         1            1               2
//   pow   (double)         2            1               3
//   powf  (float)          8            1               9
//   exp, expm1 (double)    1            1               2
//   log, log2 (double)     1            1               2
//   log10 (double)         1            2               3
//   sin, cos, tan (double) 1 (ours)     1               2 (ours vs glibc)
//   tanh (double)          1            2               3
//   expf                   2            1               3
//   expm1f, logf, log2f    1            1               2
//   log1pf                 1            1               2
//   log10f                 2            2               4
//   sinf, cosf             2            1               3
//   tanf                   4            1               5
//   tanhf                  2            2               4
// Sine, cosine and tangent of doubles are our own (qm_trig below), the same code in both
// builds: device and host twin agree bit for bit, and the last column is the bound against
// the C library, as R computes them. Measured: at most 0.75 (cos), 0.74 (sin) and 0.86 (tan)
// ulps from x87 long double cosl/sinl/tanl on 10 million arguments (random magnitudes over the
// whole double range and subnormals, doubles next to k pi/2 for k < 2e6, large integers), and
// 0.73, 0.60, 0.73 from 1400-bit references on 4000; at most 1 ulp from glibc everywhere but
// next to 0x1.6ac5b262ca1ffp+849, the double closest to a multiple of pi/2, where glibc's cos
// and tan are 8 and 14 ulps from the true value and ours within half an ulp.
// floor, ceil, trunc, rint, logb and fabs are exact, and sqrt correctly rounded, in both:
// the float sqrt is libdevice's __nv_fsqrt_rn, since __nv_sqrtf is the approximate
// instruction unless the module is built for precise square roots.
//
// libdevice: NVIDIA's CUDA C++ Programming Guide, "Mathematical Functions" appendix, the
// standard-function tables that the libdevice guide points to for __nv_log1p, __nv_pow and
// __nv_powf (measured from extensive but not exhaustive tests, NVIDIA notes). glibc: its
// manual, "Known Maximum Errors in Math Functions" (from sysdeps/x86_64/fpu/libm-test-ulps).
// Two results each within e1 and e2 ulps of the true value differ by at most e1 + e2 ulps,
// hence the last column. Tests of kernels that use these functions (sparse normalisation
// with log1p, binary ^ through pow, the unary Math kernels) compare within it
// (tests/testthat/helper-ulps.R), never bit for bit. The glibc figures of the rows below
// pow are upper bounds taken from that table, rounded up where its entries differ between
// releases. libdevice is linked into the module under the same no-contraction flag; its
// own explicit fmas stay, the few plain multiply-adds nvcc would have fused do not.
#pragma once

#if defined(__CUDA_ARCH__)

#define QM_MATH_UNARY(fn)                                                     \
  extern "C" __device__ double __nv_##fn(double);                             \
  extern "C" __device__ float __nv_##fn##f(float);                            \
  __device__ __forceinline__ double qm_##fn(double x) { return __nv_##fn(x); } \
  __device__ __forceinline__ float qm_##fn(float x) { return __nv_##fn##f(x); }

#define QM_MATH_UNARY_FLOAT(fn)            \
  extern "C" __device__ float __nv_##fn##f(float); \
  __device__ __forceinline__ float qm_##fn(float x) { return __nv_##fn##f(x); }

#define QM_MATH_BINARY(fn)                                                                \
  extern "C" __device__ double __nv_##fn(double, double);                                 \
  extern "C" __device__ float __nv_##fn##f(float, float);                                 \
  __device__ __forceinline__ double qm_##fn(double x, double y) { return __nv_##fn(x, y); } \
  __device__ __forceinline__ float qm_##fn(float x, float y) { return __nv_##fn##f(x, y); }

extern "C" __device__ int __nv_isnand(double);
extern "C" __device__ int __nv_isnanf(float);
extern "C" __device__ int __nv_isfinited(double);
extern "C" __device__ int __nv_finitef(float);
__device__ __forceinline__ bool qm_isnan(double x) { return __nv_isnand(x) != 0; }
__device__ __forceinline__ bool qm_isnan(float x) { return __nv_isnanf(x) != 0; }
__device__ __forceinline__ bool qm_isfinite(double x) { return __nv_isfinited(x) != 0; }
__device__ __forceinline__ bool qm_isfinite(float x) { return __nv_finitef(x) != 0; }

extern "C" __device__ double __nv_sqrt(double);
extern "C" __device__ float __nv_fsqrt_rn(float);
__device__ __forceinline__ double qm_sqrt(double x) { return __nv_sqrt(x); }
__device__ __forceinline__ float qm_sqrt(float x) { return __nv_fsqrt_rn(x); }

extern "C" __device__ double __nv_fma(double, double, double);
extern "C" __device__ float __nv_fmaf(float, float, float);
__device__ __forceinline__ double qm_fma(double a, double b, double c) { return __nv_fma(a, b, c); }
__device__ __forceinline__ float qm_fma(float a, float b, float c) { return __nv_fmaf(a, b, c); }

extern "C" __device__ unsigned long long __nv_umul64hi(unsigned long long, unsigned long long);
extern "C" __device__ int __nv_clzll(long long);
__device__ __forceinline__ unsigned long long qm_umul64hi(unsigned long long a, unsigned long long b) {
  return __nv_umul64hi(a, b);
}
__device__ __forceinline__ int qm_clz64(unsigned long long a) { return __nv_clzll((long long)a); }
#define QM_CONSTANT_TABLE __attribute__((constant))

#else  // host twins

#include <cmath>

#define QM_MATH_UNARY(fn)                                        \
  inline double qm_##fn(double x) { return std::fn(x); }         \
  inline float qm_##fn(float x) { return std::fn(x); }

#define QM_MATH_UNARY_FLOAT(fn) \
  inline float qm_##fn(float x) { return std::fn(x); }

#define QM_MATH_BINARY(fn)                                              \
  inline double qm_##fn(double x, double y) { return std::fn(x, y); }   \
  inline float qm_##fn(float x, float y) { return std::fn(x, y); }

inline double qm_sqrt(double x) { return std::sqrt(x); }
inline float qm_sqrt(float x) { return std::sqrt(x); }

inline bool qm_isnan(double x) { return std::isnan(x); }
inline bool qm_isnan(float x) { return std::isnan(x); }
inline bool qm_isfinite(double x) { return std::isfinite(x); }
inline bool qm_isfinite(float x) { return std::isfinite(x); }

// A call into the C library unless the target has an FMA instruction; either way one
// rounding, as on the device.
inline double qm_fma(double a, double b, double c) { return std::fma(a, b, c); }
inline float qm_fma(float a, float b, float c) { return std::fma(a, b, c); }

inline unsigned long long qm_umul64hi(unsigned long long a, unsigned long long b) {
  return (unsigned long long)(((unsigned __int128)a * b) >> 64);
}
inline int qm_clz64(unsigned long long a) { return a == 0 ? 64 : __builtin_clzll(a); }
#define QM_CONSTANT_TABLE static

#endif

QM_MATH_UNARY(log1p)
QM_MATH_UNARY(fabs)
QM_MATH_UNARY(floor)
QM_MATH_UNARY(ceil)
QM_MATH_UNARY(trunc)
QM_MATH_UNARY(rint)
QM_MATH_UNARY(logb)
QM_MATH_UNARY(exp)
QM_MATH_UNARY(expm1)
QM_MATH_UNARY(log)
QM_MATH_UNARY(log2)
QM_MATH_UNARY(log10)
QM_MATH_UNARY(tanh)
QM_MATH_UNARY_FLOAT(cos)
QM_MATH_UNARY_FLOAT(sin)
QM_MATH_UNARY_FLOAT(tan)

QM_MATH_BINARY(pow)

#undef QM_MATH_UNARY
#undef QM_MATH_UNARY_FLOAT
#undef QM_MATH_BINARY

// HUGE_VAL and NAN come from headers the device build does not include; these builtins
// exist in both clang and GCC.
__device__ __forceinline__ double qm_inf() { return __builtin_huge_val(); }
__device__ __forceinline__ double qm_nan() { return __builtin_nan(""); }

// Sine, cosine and tangent of doubles, written here rather than taken from libdevice, whose
// reduction of huge arguments keeps a local array (a stack frame) and whose results differ
// from the host twin's C library. Every step is a correctly rounded operation or qm_fma, so
// the device and the host twin give the same bits.
//
// |x| is reduced to r = |x| - q pi/2 in [-pi/4, pi/4] (a little past it at worst), held as
// a double-double rh + rl, with q mod 4:
//  - below 2^20, Cody-Waite with pi/2 in three doubles: k pi/2_1 is taken off exactly by one
//    fma (|x| and k pi/2_1 are multiples of 2^-52 and their difference is below pi/4), the
//    two smaller parts with their rounding errors kept;
//  - from 2^20 on, Payne-Hanek in registers: for |x| = m 2^e, only the 192 bits of 2/pi from
//    bit e - 1 on matter (earlier bits give multiples of 4 quarter turns, later ones less
//    than 2^-137 of a quarter turn); m times those bits, three 64-bit products, gives the
//    quadrant and 190 fraction bits, normalised and multiplied by pi/2 as a double-double.
// Then sin r and cos r come as double-doubles from Taylor series on |r| <= pi/4 (the first
// terms left out are below 2^-62 relative), and tan as their quotient corrected by one
// remainder step.

// The bits of 2/pi after the binary point, 64 to a word, behind one word of zeros (the
// integer bits that exponents below 2 reach).
QM_CONSTANT_TABLE const unsigned long long qm_two_over_pi_bits[20] = {
    0x0000000000000000ULL, 0xA2F9836E4E441529ULL, 0xFC2757D1F534DDC0ULL, 0xDB6295993C439041ULL,
    0xFE5163ABDEBBC561ULL, 0xB7246E3A424DD2E0ULL, 0x06492EEA09D1921CULL, 0xFE1DEB1CB129A73EULL,
    0xE88235F52EBB4484ULL, 0xE99C7026B45F7E41ULL, 0x3991D639835339F4ULL, 0x9C845F8BBDF9283BULL,
    0x1FF897FFDE05980FULL, 0xEF2F118B5A0A6D1FULL, 0x6D367ECF27CB09B7ULL, 0x4F463F669E5FEA2DULL,
    0x7527BAC7EBE5F17BULL, 0x3D0739F78A5292EAULL, 0x6BFB5FB11F8D5D08ULL, 0x56033046FC7B6BABULL};

#undef QM_CONSTANT_TABLE

__device__ __forceinline__ unsigned long long qm_double_bits(double x) {
  unsigned long long b;
  __builtin_memcpy(&b, &x, sizeof b);
  return b;
}
__device__ __forceinline__ double qm_bits_double(unsigned long long b) {
  double x;
  __builtin_memcpy(&x, &b, sizeof x);
  return x;
}

// pi/2 = QM_PIO2_1 + QM_PIO2_2 + QM_PIO2_3 to about 2^-160.
#define QM_PIO2_1 0x1.921fb54442d18p+0
#define QM_PIO2_2 0x1.1a62633145c07p-54
#define QM_PIO2_3 -0x1.f1976b7ed8fbcp-110
#define QM_TWO_OVER_PI 0x1.45f306dc9c883p-1

// ax finite, 2^-27 <= ax: rh + rl = ax - q pi/2; returns q mod 4.
__device__ __forceinline__ int qm_reduce_pio2(double ax, double* rh, double* rl) {
  if (ax < 0x1p20) {
    const double k = qm_rint(ax * QM_TWO_OVER_PI);
    const double r1 = qm_fma(-k, QM_PIO2_1, ax);  // exact
    const double p = k * QM_PIO2_2;
    const double p_err = qm_fma(k, QM_PIO2_2, -p);
    const double s = r1 - p;  // two-sum: s + e = r1 - p exactly
    const double bv = s - r1;
    const double e = (r1 - (s - bv)) - (p + bv);
    const double lo = e - qm_fma(k, QM_PIO2_3, p_err);
    const double hi = s + lo;
    *rh = hi;
    *rl = lo - (hi - s);
    return (int)k & 3;
  }
  const unsigned long long bits = qm_double_bits(ax);
  const int e = (int)(bits >> 52) - 1075;  // ax = m 2^e
  const unsigned long long m = (bits & 0xFFFFFFFFFFFFFULL) | 0x10000000000000ULL;
  // The window starts at bit e - 1 of 2/pi, bit e + 63 of the table.
  const int at = e + 62;
  const int word = at >> 6;
  const int shift = at & 63;
  const unsigned long long t0 = qm_two_over_pi_bits[word], t1 = qm_two_over_pi_bits[word + 1],
                           t2 = qm_two_over_pi_bits[word + 2], t3 = qm_two_over_pi_bits[word + 3];
  // (x >> 1) >> (63 - shift) is x >> (64 - shift), and 0 when shift is 0.
  const unsigned long long w0 = (t0 << shift) | ((t1 >> 1) >> (63 - shift));
  const unsigned long long w1 = (t1 << shift) | ((t2 >> 1) >> (63 - shift));
  const unsigned long long w2 = (t2 << shift) | ((t3 >> 1) >> (63 - shift));
  // m * (w0 w1 w2) mod 2^192: two integer bits (the quadrant), then 190 fraction bits.
  const unsigned long long p0 = m * w2;
  const unsigned long long h2 = qm_umul64hi(m, w2);
  const unsigned long long p1 = m * w1 + h2;
  const unsigned long long carry = p1 < h2 ? 1ULL : 0ULL;
  const unsigned long long p2 = m * w0 + qm_umul64hi(m, w1) + carry;
  int q = (int)(p2 >> 62);
  unsigned long long a = (p2 << 2) | (p1 >> 62);
  unsigned long long b = (p1 << 2) | (p0 >> 62);
  unsigned long long c = p0 << 2;
  const bool negative = (a >> 63) != 0;  // fraction >= 1/2: the next quadrant, r < 0
  if (negative) {
    q += 1;
    c = ~c + 1;
    b = ~b + (c == 0 ? 1ULL : 0ULL);
    a = ~a + ((c == 0 && b == 0) ? 1ULL : 0ULL);
  }
  int scale = -64;
  if (a == 0) {  // no double comes this close to a multiple of pi/2; kept for safety
    a = b;
    b = c;
    c = 0;
    scale -= 64;
  }
  const int lz = qm_clz64(a);
  const unsigned long long hi64 = (a << lz) | ((b >> 1) >> (63 - lz));
  const unsigned long long lo64 = (b << lz) | ((c >> 1) >> (63 - lz));
  const double unit = qm_bits_double((unsigned long long)(1023 + scale - lz) << 52);
  const double fh = (double)(hi64 & ~0x7FFULL) * unit;  // 53 bits, exact
  const double fl = ((double)(hi64 & 0x7FFULL) + (double)lo64 * 0x1p-64) * unit;
  const double ph = fh * QM_PIO2_1;
  const double tail = qm_fma(fh, QM_PIO2_1, -ph) + qm_fma(fh, QM_PIO2_2, fl * QM_PIO2_1);
  const double hi = ph + tail;
  const double lo = tail - (hi - ph);
  *rh = negative ? -hi : hi;
  *rl = negative ? -lo : lo;
  return q & 3;
}

// sin and cos of r = rh + rl, |r| <= pi/4 or a little more, as double-doubles.
__device__ __forceinline__ void qm_sincos_kernel(double rh, double rl, double* sh, double* sl, double* ch,
                                                 double* cl) {
  const double z = rh * rh;
  // sin r = rh + rh z S(z) + rl (1 - z/2), S(z) = sum of (-1)^n z^(n-1) / (2n+1)!, n = 1..8
  double ps = qm_fma(z, 0x1.952c77030ad4ap-49, -0x1.ae7f3e733b81fp-41);
  ps = qm_fma(z, ps, 0x1.6124613a86d09p-33);
  ps = qm_fma(z, ps, -0x1.ae64567f544e4p-26);
  ps = qm_fma(z, ps, 0x1.71de3a556c734p-19);
  ps = qm_fma(z, ps, -0x1.a01a01a01a01ap-13);
  ps = qm_fma(z, ps, 0x1.1111111111111p-7);
  ps = qm_fma(z, ps, -0x1.5555555555555p-3);
  const double ts = qm_fma(z * rh, ps, qm_fma(-0.5 * z, rl, rl));
  const double s = rh + ts;
  *sh = s;
  *sl = ts - (s - rh);
  // cos r = (1 - z/2) + z^2 C(z) - rh rl, C(z) = sum of (-1)^n z^(n-2) / (2n)!, n = 2..9;
  // 1 - rh^2/2 is w + (1 - w - hz) - z_err/2 with its rounding errors kept.
  double pc = qm_fma(z, -0x1.6827863b97d97p-53, 0x1.ae7f3e733b81fp-45);
  pc = qm_fma(z, pc, -0x1.93974a8c07c9dp-37);
  pc = qm_fma(z, pc, 0x1.1eed8eff8d898p-29);
  pc = qm_fma(z, pc, -0x1.27e4fb7789f5cp-22);
  pc = qm_fma(z, pc, 0x1.a01a01a01a01ap-16);
  pc = qm_fma(z, pc, -0x1.6c16c16c16c17p-10);
  pc = qm_fma(z, pc, 0x1.5555555555555p-5);
  const double hz = 0.5 * z;
  const double w = 1.0 - hz;
  const double z_err = qm_fma(rh, rh, -z);
  const double small = ((1.0 - w) - hz) - qm_fma(0.5, z_err, rh * rl);
  const double tc = qm_fma(z * z, pc, small);
  const double cv = w + tc;
  *ch = cv;
  *cl = tc - (cv - w);
}

// op 13 cos, 14 sin, 15 tan. Infinities give NaN; NaN comes back as it is.
__device__ __forceinline__ double qm_trig(double x, int op) {
  const double ax = qm_fabs(x);
  if (!(ax < qm_inf())) return x - x;  // NaN for +-Inf, the same NaN for NaN
  if (ax < 0x1p-27) return op == 13 ? 1.0 : x;  // sin x and tan x round to x, cos x to 1
  double rh, rl, sh, sl, ch, cl;
  const int q = qm_reduce_pio2(ax, &rh, &rl);
  qm_sincos_kernel(rh, rl, &sh, &sl, &ch, &cl);
  double y;
  if (op == 15) {
    // tan = sin / cos, or -cos / sin in odd quadrants: quotient plus one remainder step.
    const bool odd = (q & 1) != 0;
    const double nh = odd ? ch : sh, nl = odd ? cl : sl;
    const double dh = odd ? sh : ch, dl = odd ? sl : cl;
    const double t = nh / dh;
    const double rem = qm_fma(-t, dh, nh);
    const double t2 = (qm_fma(-t, dl, rem) + nl) / dh;
    y = odd ? -(t + t2) : t + t2;
  } else {
    // cos x = sin(x + pi/2): the quadrant moves by one.
    const int qq = op == 13 ? q + 1 : q;
    y = (qq & 1) ? ch : sh;
    if (qq & 2) y = -y;
  }
  // sin and tan are odd, cos is even.
  return (op != 13 && x < 0.0) ? -y : y;
}

__device__ __forceinline__ double qm_cos(double x) { return qm_trig(x, 13); }
__device__ __forceinline__ double qm_sin(double x) { return qm_trig(x, 14); }
__device__ __forceinline__ double qm_tan(double x) { return qm_trig(x, 15); }
