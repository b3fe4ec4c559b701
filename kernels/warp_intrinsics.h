// CUDA's warp intrinsics for kernels/, in CUDA's own spellings and signatures:
//   __shfl_sync(mask, var, srcLane[, width])     __ballot_sync(mask, predicate)
//   __shfl_up_sync(mask, var, delta[, width])    __any_sync(mask, predicate)
//   __shfl_down_sync(mask, var, delta[, width])  __all_sync(mask, predicate)
//   __shfl_xor_sync(mask, var, laneMask[, width]) __syncwarp([mask])   __activemask()
// Shuffles move int, unsigned, long, long long (and their unsigned forms), float and double.
// Beyond CUDA's set, qm_shfl_up_record(mask, record, delta[, width]) and
// qm_shfl_down_record(...) move a trivially copyable record (whole 4-byte words) from the
// same lane __shfl_up_sync / __shfl_down_sync would read.
//
// Device: the NVVM builtins of PTX's shfl.sync, vote.sync and bar.warp.sync, which need PTX
// ISA 6.0 (activemask 6.2); tools/build_ptx.sh asks clang for ISA 6.3, still within what
// CUDA 12.0-era drivers load. The module targets sm_60, where every lane a mask names must
// reach the same call together; kernels keep to that rule, which also holds on sm_70 and
// later. 8-byte values go as two 4-byte shuffles, as CUDA's headers do.
//
// Host: the executor runs each call as a rendezvous of the lanes its mask names
// (host_warp.h), and fails the launch when one of them has exited, waits elsewhere or passes
// another mask, or when a shuffle reads a lane the mask leaves out.
#pragma once

#define QM_WARP_LANES 32
#define QM_FULL_WARP 0xFFFFFFFFu

#if defined(__CUDA_ARCH__)

// shfl.sync's c operand: (32 - width) in bits 8-12 marks the segment of `width` lanes a lane
// reads within; the clamp in bits 0-4 is the segment's last lane for idx, down and bfly and
// its first for up, past which a lane gets its own value back.
#define QM_SHFL_SEGMENT(width) ((QM_WARP_LANES - (width)) << 8)
#define QM_SHFL_CLAMP_HIGH(width) (QM_SHFL_SEGMENT(width) | 0x1f)
#define QM_SHFL_CLAMP_LOW(width) QM_SHFL_SEGMENT(width)

#define QM_DEVICE_SHUFFLE(name, kind, lane_type, clamp)                                                      \
  __device__ __forceinline__ int name(unsigned mask, int var, lane_type lane, int width = QM_WARP_LANES) {    \
    return __nvvm_shfl_sync_##kind##_i32(mask, var, (int)lane, clamp(width));                                \
  }                                                                                                          \
  __device__ __forceinline__ unsigned name(unsigned mask, unsigned var, lane_type lane,                      \
                                           int width = QM_WARP_LANES) {                                      \
    return (unsigned)__nvvm_shfl_sync_##kind##_i32(mask, (int)var, (int)lane, clamp(width));                 \
  }                                                                                                          \
  __device__ __forceinline__ float name(unsigned mask, float var, lane_type lane, int width = QM_WARP_LANES) { \
    return __nvvm_shfl_sync_##kind##_f32(mask, var, (int)lane, clamp(width));                                \
  }                                                                                                          \
  __device__ __forceinline__ long long name(unsigned mask, long long var, lane_type lane,                    \
                                            int width = QM_WARP_LANES) {                                     \
    const unsigned low = (unsigned)__nvvm_shfl_sync_##kind##_i32(mask, (int)var, (int)lane, clamp(width));   \
    const unsigned high =                                                                                    \
        (unsigned)__nvvm_shfl_sync_##kind##_i32(mask, (int)(var >> 32), (int)lane, clamp(width));            \
    return (long long)(((unsigned long long)high << 32) | low);                                              \
  }                                                                                                          \
  __device__ __forceinline__ unsigned long long name(unsigned mask, unsigned long long var, lane_type lane,  \
                                                     int width = QM_WARP_LANES) {                            \
    return (unsigned long long)name(mask, (long long)var, lane, width);                                      \
  }                                                                                                          \
  __device__ __forceinline__ long name(unsigned mask, long var, lane_type lane, int width = QM_WARP_LANES) {  \
    return (long)name(mask, (long long)var, lane, width);                                                    \
  }                                                                                                          \
  __device__ __forceinline__ unsigned long name(unsigned mask, unsigned long var, lane_type lane,            \
                                                int width = QM_WARP_LANES) {                                 \
    return (unsigned long)name(mask, (long long)var, lane, width);                                           \
  }                                                                                                          \
  __device__ __forceinline__ double name(unsigned mask, double var, lane_type lane, int width = QM_WARP_LANES) { \
    return __builtin_bit_cast(double, name(mask, __builtin_bit_cast(long long, var), lane, width));          \
  }

QM_DEVICE_SHUFFLE(__shfl_sync, idx, int, QM_SHFL_CLAMP_HIGH)
QM_DEVICE_SHUFFLE(__shfl_up_sync, up, unsigned, QM_SHFL_CLAMP_LOW)
QM_DEVICE_SHUFFLE(__shfl_down_sync, down, unsigned, QM_SHFL_CLAMP_HIGH)
QM_DEVICE_SHUFFLE(__shfl_xor_sync, bfly, int, QM_SHFL_CLAMP_HIGH)

#undef QM_DEVICE_SHUFFLE

#define QM_DEVICE_RECORD_SHUFFLE(name, shuffle)                                                         \
  template <class R>                                                                                     \
  __device__ __forceinline__ R name(unsigned mask, const R& record, unsigned delta, int width = QM_WARP_LANES) { \
    static_assert(sizeof(R) % 4 == 0, "a record shuffle moves whole 4-byte words");                     \
    int words[sizeof(R) / 4];                                                                            \
    __builtin_memcpy(words, &record, sizeof(R));                                                         \
    _Pragma("unroll") for (unsigned i = 0; i < sizeof(R) / 4; ++i) words[i] =                            \
        shuffle(mask, words[i], delta, width);                                                           \
    R out;                                                                                               \
    __builtin_memcpy(&out, words, sizeof(R));                                                            \
    return out;                                                                                          \
  }
QM_DEVICE_RECORD_SHUFFLE(qm_shfl_up_record, __shfl_up_sync)
QM_DEVICE_RECORD_SHUFFLE(qm_shfl_down_record, __shfl_down_sync)
#undef QM_DEVICE_RECORD_SHUFFLE

__device__ __forceinline__ unsigned __ballot_sync(unsigned mask, int predicate) {
  return __nvvm_vote_ballot_sync(mask, predicate != 0);
}
__device__ __forceinline__ int __any_sync(unsigned mask, int predicate) {
  return __nvvm_vote_any_sync(mask, predicate != 0) ? 1 : 0;
}
__device__ __forceinline__ int __all_sync(unsigned mask, int predicate) {
  return __nvvm_vote_all_sync(mask, predicate != 0) ? 1 : 0;
}
__device__ __forceinline__ void __syncwarp(unsigned mask = QM_FULL_WARP) { __nvvm_bar_warp_sync(mask); }
// clang 14 has no builtin for it; volatile, since the answer depends on where the warp is.
__device__ __forceinline__ unsigned __activemask() {
  unsigned mask;
  asm volatile("activemask.b32 %0;" : "=r"(mask));
  return mask;
}

#else  // host twins

#include "host_warp.h"

#define __shfl_sync(...) (::qm_host::WarpSite(__FILE__, __LINE__).shfl(__VA_ARGS__))
#define __shfl_up_sync(...) (::qm_host::WarpSite(__FILE__, __LINE__).shfl_up(__VA_ARGS__))
#define __shfl_down_sync(...) (::qm_host::WarpSite(__FILE__, __LINE__).shfl_down(__VA_ARGS__))
#define __shfl_xor_sync(...) (::qm_host::WarpSite(__FILE__, __LINE__).shfl_xor(__VA_ARGS__))
#define __ballot_sync(...) (::qm_host::WarpSite(__FILE__, __LINE__).ballot(__VA_ARGS__))
#define __any_sync(...) (::qm_host::WarpSite(__FILE__, __LINE__).any(__VA_ARGS__))
#define __all_sync(...) (::qm_host::WarpSite(__FILE__, __LINE__).all(__VA_ARGS__))
#define __syncwarp(...) (::qm_host::WarpSite(__FILE__, __LINE__).syncwarp(__VA_ARGS__))
#define __activemask() (::qm_host::WarpSite(__FILE__, __LINE__).activemask())
#define qm_shfl_up_record(...) (::qm_host::WarpSite(__FILE__, __LINE__).shfl_up_record(__VA_ARGS__))
#define qm_shfl_down_record(...) (::qm_host::WarpSite(__FILE__, __LINE__).shfl_down_record(__VA_ARGS__))

#endif
