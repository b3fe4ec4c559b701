#pragma once

// The module's kernels as typed handles, made from the one list in
// kernels/kernel_signatures.h, and the launches that take them. A launch checks every
// argument against the kernel's parameter at compile time: a wrong count, a wider or
// differently signed integer (a 64-bit count where the kernel takes an int), a double where
// an int goes, or a host pointer where a device pointer goes does not compile. Device
// pointer parameters take CUdeviceptr values.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "kernel_signatures.h"
#include "memory/dtype.h"
#include "runtime/cuda_abi.h"
#include "runtime/kernel_module.h"

// A kernel parameter as the host passes it.
template <class T>
struct HostParam {
  using type = T;
};
template <class T>
struct HostParam<T*> {
  using type = CUdeviceptr;
};

// A kernel of the module, known by name until it is looked up.
template <class... Params>
struct KernelHandle {
  const char* name;
};

template <class Signature>
struct HandleOf;
template <class... Params>
struct HandleOf<void(Params...)> {
  using type = KernelHandle<typename HostParam<Params>::type...>;
};

namespace kernels {
#define QM_KERNEL_HANDLE(name, ...) inline constexpr HandleOf<void(__VA_ARGS__)>::type name{"quillmere_" #name};
QM_KERNEL_LIST(QM_KERNEL_HANDLE)
#undef QM_KERNEL_HANDLE

// The variant of a kernel for a tensor's element type. The variants share one host
// parameter list, so the choice is made at run time.
template <class Handle>
const Handle& for_dtype(DType dtype, const Handle& f64, const Handle& f32, const Handle& i32) {
  return dtype == DType::Float64 ? f64 : dtype == DType::Float32 ? f32 : i32;
}
}  // namespace kernels

// A kernel looked up in the loaded module. Routines look their kernels up before they
// allocate, so that a missing kernel costs nothing to clean up.
template <class... Params>
struct BoundKernel {
  CUfunction function;
  const char* name;
};

// Looks the kernel up: without a module, or for a kernel the module lacks, an error (the
// latter with the context "cuModuleGetFunction").
template <class... Params>
BoundKernel<Params...> resolve(const KernelHandle<Params...>& kernel) {
  return {get_kernel(kernel.name), kernel.name};
}

// The grid, block and dynamic shared memory of a launch; grid_y blocks along y for the
// kernels that walk a second extent with blockIdx.y (at most 65,535).
struct LaunchShape {
  unsigned grid;
  unsigned block;
  unsigned shared_bytes;
  unsigned grid_y = 1;
};

// Turns a refused launch into an error with the kernel's name as context; device memory
// the caller holds is freed by the unwinding before the error reaches R.
void check_launch(CUresult status, const char* kernel_name);
// ceil(n / 256) blocks of 256 threads; an error when the block count passes 32 bits.
LaunchShape shape_over(uint64_t n);
CUresult launch_raw(CUfunction function, const LaunchShape& shape, void** params);

namespace launch_detail {

// An argument a parameter takes as it is: the same type, or an integer of the same
// signedness that is no wider. Nothing is narrowed, sign-converted or truncated.
template <class Param, class Arg>
constexpr bool exact_argument() {
  if constexpr (std::is_same_v<Param, Arg>) {
    return true;
  } else if constexpr (std::is_integral_v<Param> && std::is_integral_v<Arg> && !std::is_same_v<Arg, bool>) {
    return std::is_signed_v<Param> == std::is_signed_v<Arg> && sizeof(Arg) <= sizeof(Param);
  } else {
    return false;
  }
}

template <class... Params, class... Args>
void launch_with(const BoundKernel<Params...>& kernel, const LaunchShape& shape, const Args&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "the kernel takes a different number of arguments");
  static_assert((exact_argument<Params, Args>() && ...),
                "a kernel argument's type differs from the kernel's parameter (see kernels/kernel_signatures.h)");
  std::tuple<Params...> values{Params(args)...};
  void* params[sizeof...(Params) == 0 ? 1 : sizeof...(Params)];
  std::apply([&params](auto&... value) {
    std::size_t i = 0;
    ((params[i++] = &value), ...);
  }, values);
  check_launch(launch_raw(kernel.function, shape, params), kernel.name);
}
}  // namespace launch_detail

// One thread per value: ceil(n / 256) blocks of 256 threads; nothing when n is 0 (a grid
// of no blocks is invalid).
template <class... Params, class... Args>
void launch(const BoundKernel<Params...>& kernel, uint64_t n, const Args&... args) {
  if (n == 0) return;
  launch_detail::launch_with(kernel, shape_over(n), args...);
}
template <class... Params, class... Args>
void launch(const KernelHandle<Params...>& kernel, uint64_t n, const Args&... args) {
  launch(resolve(kernel), n, args...);
}

// One block of 256 threads, for kernels whose threads cover all their values together.
inline constexpr LaunchShape kOneBlock{1, 256, 0};

// A launch with its own geometry.
template <class... Params, class... Args>
void launch_shaped(const BoundKernel<Params...>& kernel, const LaunchShape& shape, const Args&... args) {
  launch_detail::launch_with(kernel, shape, args...);
}

// Zeroes n values on the device with the fill kernel of their type.
void zero_doubles(CUdeviceptr values, uint64_t n);
void zero_ints(CUdeviceptr values, uint64_t n);
