#include "kernel_registry.h"

#include <cstdio>
#include <map>

namespace qsim {
namespace {

// Function-local so registrars in any translation unit may run first; std::map keeps
// the records at stable addresses for find_kernel_twin's callers.
std::map<std::string, KernelTwin>& twins() {
  static std::map<std::string, KernelTwin> registry;
  return registry;
}

}  // namespace

void register_kernel_twin(KernelTwin twin) {
  std::string name = twin.name;
  if (!twins().emplace(name, std::move(twin)).second) {
    std::fprintf(stderr, "qsim: kernel '%s' is registered twice; keeping the first\n", name.c_str());
  }
}

const KernelTwin* find_kernel_twin(const std::string& name) {
  auto it = twins().find(name);
  return it == twins().end() ? nullptr : &it->second;
}

}  // namespace qsim
