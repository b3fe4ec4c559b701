// Registers a kernel's host twin from its function type: each parameter's size and
// alignment, and a trampoline that calls the kernel with its arguments read from a
// packed parameter buffer, as cuLaunchKernel's kernelParams hand them over.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "kernel_registry.h"

namespace qsim {

template <auto Kernel>
class KernelTwinRegistrar {
 public:
  KernelTwinRegistrar(const char* name, bool cooperative) {
    register_kernel_twin(describe(name, cooperative, Kernel));
  }

 private:
  template <class... Args>
  static KernelTwin describe(const char* name, bool cooperative, void (*)(Args...)) {
    static_assert((std::is_trivially_copyable_v<Args> && ...),
                  "kernel parameters are copied as bytes, as on a GPU");
    return KernelTwin{name,
                      {PtxParam{static_cast<uint32_t>(sizeof(Args)),
                                static_cast<uint32_t>(alignof(Args))}...},
                      &invoke<Args...>,
                      cooperative};
  }

  template <class... Args>
  static void invoke(void* const* args) {
    call<Args...>(args, std::index_sequence_for<Args...>{});
  }

  template <class... Args, std::size_t... I>
  static void call(void* const* args, std::index_sequence<I...>) {
    (void)args;  // kernels without parameters
    Kernel(*static_cast<std::remove_cv_t<Args>*>(args[I])...);
  }
};

}  // namespace qsim
