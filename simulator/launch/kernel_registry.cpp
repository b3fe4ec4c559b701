#include "kernel_registry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

void register_instrumented_twin(KernelTwin twin) {
  auto it = twins().find(twin.name);
  if (it == twins().end()) {
    twin.instrumented = twin.invoke;
    twins().emplace(twin.name, std::move(twin));
  } else if (it->second.instrumented == nullptr) {
    it->second.instrumented = twin.invoke;
  } else {
    std::fprintf(stderr, "qsim: kernel '%s' is registered twice; keeping the first\n", twin.name.c_str());
  }
}

bool load_instrumented_twins() {
  static const bool loaded = [] {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&load_instrumented_twins), &self) == 0 || !self.dli_fname) return false;
    std::string path = self.dli_fname;
    const std::size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "libqsim_checked_twins.so";
    // Another build of them (a test's, of kernels with a fault planted) may stand in.
    if (const char* other = std::getenv("QSIM_CHECKED_TWINS"); other && *other) path = other;
    if (access(path.c_str(), R_OK) != 0) return false;
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
      std::fprintf(stderr, "qsim: cannot load %s: %s; global checks are off\n", path.c_str(), dlerror());
      return false;
    }
    return true;
  }();
  return loaded;
}

const KernelTwin* find_kernel_twin(const std::string& name) {
  auto it = twins().find(name);
  return it == twins().end() ? nullptr : &it->second;
}

}  // namespace qsim
