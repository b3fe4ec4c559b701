#include "runtime/cusolver_api.h"

#include "runtime/driver_api.h"
#include "runtime/status.h"

namespace {
#ifdef _WIN32
constexpr const char* kCusolverName = "cusolver64_11.dll";
#else
constexpr const char* kCusolverName = "libcusolver.so.11";
#endif
}  // namespace

CusolverApi& cusolver_api() {
  static CusolverApi api;
  return api;
}

bool load_cusolver(std::string& message) {
  if (!load_driver(message)) return false;
  CusolverApi& api = cusolver_api();
  if (api.module == nullptr) {
    api.module = load_library("QUILLMERE_CUSOLVER_PATH", kCusolverName);
    if (api.module == nullptr) {
      message = "The NVIDIA cuSOLVER 11 library could not be loaded.";
      return false;
    }
  }
  if (!api.resolved) {
#define QM_CUSOLVER_SLOT(name, params) symbol_slot(#name, api.name),
    const bool complete = resolve_symbols(api.module, {QM_CUSOLVER_ENTRY_POINTS(QM_CUSOLVER_SLOT)});
#undef QM_CUSOLVER_SLOT
    if (!complete) {
      message = "The cuSOLVER library is missing required SVD symbols.";
      return false;
    }
    api.resolved = true;
  }
  if (api.handle != nullptr) return true;
  const cusolverStatus_t status = api.cusolverDnCreate(&api.handle);
  if (status != 0) {
    api.handle = nullptr;
    message = cusolver_error_text(status);
    return false;
  }
  return true;
}
