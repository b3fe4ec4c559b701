// One spelling of each math function for kernels/: qm_<name>(double) and qm_<name>(float)
// resolve to libdevice (__nv_<name>, __nv_<name>f, linked by tools/build_ptx.sh) on the
// device and to <cmath> on the host.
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
//   sin, cos (double)      2            1               3
//   tan (double)           2            1               3
//   tanh (double)          1            2               3
//   expf                   2            1               3
//   expm1f, logf, log2f    1            1               2
//   log1pf                 1            1               2
//   log10f                 2            2               4
//   sinf, cosf             2            1               3
//   tanf                   4            1               5
//   tanhf                  2            2               4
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

#else  // host twins

#include <cmath>

#define QM_MATH_UNARY(fn)                                        \
  inline double qm_##fn(double x) { return std::fn(x); }         \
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
QM_MATH_UNARY(cos)
QM_MATH_UNARY(sin)
QM_MATH_UNARY(tan)
QM_MATH_UNARY(tanh)

QM_MATH_BINARY(pow)

#undef QM_MATH_UNARY
#undef QM_MATH_BINARY

// HUGE_VAL and NAN come from headers the device build does not include; these builtins
// exist in both clang and GCC.
__device__ __forceinline__ double qm_inf() { return __builtin_huge_val(); }
__device__ __forceinline__ double qm_nan() { return __builtin_nan(""); }
