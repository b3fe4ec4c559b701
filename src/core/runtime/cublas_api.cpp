#include "runtime/cublas_api.h"

#include "runtime/driver_api.h"
#include "runtime/status.h"

namespace {
#ifdef _WIN32
constexpr const char* kCublasName = "cublas64_12.dll";
#else
constexpr const char* kCublasName = "libcublas.so.12";
#endif
}  // namespace

CublasApi& cublas_api() {
  static CublasApi api;
  return api;
}

bool load_cublas(std::string& message) {
  CublasApi& api = cublas_api();
  if (api.module == nullptr) {
    api.module = load_library("QUILLMERE_CUBLAS_PATH", kCublasName);
    if (api.module == nullptr) {
      message = "The NVIDIA cuBLAS 12 library could not be loaded.";
      return false;
    }
  }
  if (!api.resolved) {
#define QM_CUBLAS_SLOT(name, params) symbol_slot(#name, api.name),
    const bool complete = resolve_symbols(api.module, {QM_CUBLAS_ENTRY_POINTS(QM_CUBLAS_SLOT)});
#undef QM_CUBLAS_SLOT
    if (!complete) {
      message = "The cuBLAS library is missing required symbols.";
      return false;
    }
    // Optional: its absence is reported by the TF32 product alone.
    resolve_symbols(api.module, {symbol_slot("cublasGemmEx", api.cublasGemmEx)});
    api.resolved = true;
  }

  if (api.handle != nullptr) return true;
  const cublasStatus_t status = api.cublasCreate_v2(&api.handle);
  if (status != 0) {
    api.handle = nullptr;
    message = cublas_error_text(status);
    return false;
  }
  return true;
}
