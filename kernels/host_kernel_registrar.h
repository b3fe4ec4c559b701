// Registers a kernel's host build from its function type: each parameter's size and
// alignment, and a trampoline that calls the kernel with its arguments read from a packed
// parameter buffer, as cuLaunchKernel's kernelParams hand them over. The parameter list is
// derived from the kernel itself, so it cannot drift from the source that became the PTX.
//
// QM_REGISTER_KERNEL / QM_REGISTER_COOPERATIVE_KERNEL (kernel_support.h) instantiate it;
// it hands the result to qm_host::register_kernel (host_execution.h), which the executor
// implements (simulator/launch/host_execution.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host_execution.h"

namespace qm_host {

template <auto Kernel>
class KernelRegistrar {
 public:
  KernelRegistrar(const char* name, bool cooperative) { describe(name, cooperative, Kernel); }

 private:
  template <class... Args>
  static void describe(const char* name, bool cooperative, void (*)(Args...)) {
    static_assert((std::is_trivially_copyable_v<Args> && ...),
                  "kernel parameters are copied as bytes, as on a GPU");
    const std::array<ParamLayout, sizeof...(Args)> params = {
        ParamLayout{static_cast<std::uint32_t>(sizeof(Args)),
                    static_cast<std::uint32_t>(alignof(Args))}...};
#if defined(__SANITIZE_THREAD__)
    register_instrumented_kernel(name, params.data(), params.size(), &invoke<Args...>, cooperative);
#else
    register_kernel(name, params.data(), params.size(), &invoke<Args...>, &run_block<Args...>, cooperative);
#endif
  }

  template <class... Args>
  static void invoke(void* const* args) {
    call<Args...>(args, std::index_sequence_for<Args...>{});
  }

  template <class... Args>
  static void run_block(void* const* args, unsigned* finished) {
    run_threads<Args...>(args, finished, std::index_sequence_for<Args...>{});
  }

  template <class... Args, std::size_t... I>
  static void run_threads(void* const* args, unsigned* finished, std::index_sequence<I...>) {
    (void)args;
    // Read once; each thread's call copies them into its own parameters, so a kernel that
    // changes a parameter changes only its own thread's.
    const std::tuple<std::remove_cv_t<Args>...> values{*static_cast<std::remove_cv_t<Args>*>(args[I])...};
    const Dim3 block = t_thread_indices.block_dim;
    for (unsigned z = 0; z < block.z; ++z) {
      for (unsigned y = 0; y < block.y; ++y) {
        for (unsigned x = 0; x < block.x; ++x) {
          t_thread_indices.thread_idx = Dim3{x, y, z};
          Kernel(std::get<I>(values)...);
          ++*finished;
        }
      }
    }
  }

  template <class... Args, std::size_t... I>
  static void call(void* const* args, std::index_sequence<I...>) {
    (void)args;  // kernels without parameters
    Kernel(*static_cast<std::remove_cv_t<Args>*>(args[I])...);
  }
};

}  // namespace qm_host
