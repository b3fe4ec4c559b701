// Routines that tell R whether the GPU stack works, how much device memory there is, that
// wait for queued device work, and that load the kernel module.

#include <string>

#include <Rinternals.h>

#include "r/named_list.h"
#include "r/r_access.h"
#include "r/r_bridge.h"
#include "r/routines.h"
#include "runtime/cublas_api.h"
#include "runtime/cusolver_api.h"
#include "runtime/device_loss.h"
#include "runtime/driver_api.h"
#include "runtime/kernel_module.h"
#include "runtime/status.h"
#include "runtime/bring_up.h"

namespace {

SEXP string_or_null(bool present, const std::string& text) {
  return present ? Rf_mkString(text.c_str()) : R_NilValue;
}

// Which file each library came from (NA when not loaded, or when the system cannot say), so
// that a user sees which stack the variables selected. Called inside r_call: the strings are
// made before, by the caller.
SEXP library_files(const std::string (&files)[3]) {
  const char* names[] = {"driver", "cublas", "cusolver"};
  SEXP result = PROTECT(Rf_allocVector(STRSXP, 3));
  SEXP result_names = PROTECT(Rf_allocVector(STRSXP, 3));
  for (int i = 0; i < 3; ++i) {
    SET_STRING_ELT(result, i, files[i].empty() ? NA_STRING : Rf_mkChar(files[i].c_str()));
    SET_STRING_ELT(result_names, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  UNPROTECT(2);
  return result;
}

}  // namespace

// Never raises for a missing or broken stack: R calls it to decide whether to use the GPU.
SEXP C_quillmere_cuda_diagnostics() {
  return routine_boundary([&]() -> SEXP {
    std::string driver_message;
    const bool driver_ready = load_driver(driver_message);
    const bool available = driver_ready && load_cublas(driver_message);

    std::string cusolver_message;
    const bool cusolver_loaded = available && load_cusolver(cusolver_message);
    const bool cusolver_failed = available && !cusolver_loaded;

    const CudaDriverApi& driver = cuda_driver();
    const char* reason = available ? "cuda_available"
                         : driver.module != nullptr ? "backend_error"
                                                    : "driver_unavailable";
    return r_call([&]() -> SEXP {
      SEXP result = PROTECT(named_list({"installed", "available", "device_count", "version", "reason",
                                        "detection_error", "driver_version", "cublas_loaded",
                                        "cusolver_loaded", "cusolver_error"}));
      SET_VECTOR_ELT(result, 0, Rf_ScalarLogical(TRUE));
      SET_VECTOR_ELT(result, 1, Rf_ScalarLogical(available));
      SET_VECTOR_ELT(result, 2, Rf_ScalarInteger(driver.device_count));
      SET_VECTOR_ELT(result, 3, driver.driver_version > 0
                                    ? Rf_mkString(std::to_string(driver.driver_version).c_str())
                                    : Rf_ScalarString(NA_STRING));
      SET_VECTOR_ELT(result, 4, Rf_mkString(reason));
      SET_VECTOR_ELT(result, 5, string_or_null(!available, driver_message));
      SET_VECTOR_ELT(result, 6, Rf_ScalarInteger(driver.driver_version));
      SET_VECTOR_ELT(result, 7, Rf_ScalarLogical(cublas_api().handle != nullptr));
      SET_VECTOR_ELT(result, 8, Rf_ScalarLogical(cusolver_loaded));
      SET_VECTOR_ELT(result, 9, string_or_null(cusolver_failed, cusolver_message));
      UNPROTECT(1);
      return result;
    });
  });
}

// Loads nothing: it reports what earlier calls loaded, beside the diagnostics list.
SEXP C_quillmere_cuda_library_files() {
  return routine_boundary([&]() -> SEXP {
    const std::string files[3] = {library_file(cuda_driver().module), library_file(cublas_api().module),
                                  library_file(cusolver_api().module)};
    return r_call([&]() -> SEXP { return library_files(files); });
  });
}

// Loads nothing: whether the device was lost, why and since which call, and how many bytes
// that no longer could be freed were taken off the counters. With `recheck`, the driver is
// first asked whether the context works again (only a simulated device's test reset makes
// it so) and the loss is forgotten if it does.
SEXP C_quillmere_cuda_device_lost(SEXP recheck) {
  return routine_boundary([&]() -> SEXP {
    const int recheck_flag = scalar_logical(recheck);
    if (recheck_flag == NA_LOGICAL) raise_host_error("`recheck` must be TRUE or FALSE.");
    if (recheck_flag) recheck_device();
    const DeviceLoss loss = device_loss();
    const std::string message = loss.lost ? device_lost_message() : std::string();
    return r_call([&]() -> SEXP {
      auto text = [&](const std::string& value) {
        return loss.lost && !value.empty() ? Rf_mkString(value.c_str()) : Rf_ScalarString(NA_STRING);
      };
      SEXP result = PROTECT(named_list({"lost", "message", "error", "status", "status_name", "call", "routine",
                                        "uncounted_bytes", "losses"}));
      SET_VECTOR_ELT(result, 0, Rf_ScalarLogical(loss.lost));
      SET_VECTOR_ELT(result, 1, text(message));
      SET_VECTOR_ELT(result, 2, text(loss.status_text));
      SET_VECTOR_ELT(result, 3, Rf_ScalarInteger(loss.lost ? loss.status : NA_INTEGER));
      SET_VECTOR_ELT(result, 4, text(loss.status_name));
      SET_VECTOR_ELT(result, 5, text(loss.call));
      SET_VECTOR_ELT(result, 6, text(loss.routine));
      SET_VECTOR_ELT(result, 7, Rf_ScalarReal(static_cast<double>(loss.uncounted_bytes)));
      SET_VECTOR_ELT(result, 8, Rf_ScalarInteger(loss.number));
      UNPROTECT(1);
      return result;
    });
  });
}

SEXP C_quillmere_cuda_memory_info() {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Driver});
    size_t free_bytes = 0;
    size_t total_bytes = 0;
    throw_cuda(cuda_driver().cuMemGetInfo_v2(&free_bytes, &total_bytes), "cuMemGetInfo");
    return r_call([&]() -> SEXP {
      SEXP result = PROTECT(named_list({"free", "total", "used"}));
      SET_VECTOR_ELT(result, 0, Rf_ScalarReal(static_cast<double>(free_bytes)));
      SET_VECTOR_ELT(result, 1, Rf_ScalarReal(static_cast<double>(total_bytes)));
      SET_VECTOR_ELT(result, 2, Rf_ScalarReal(static_cast<double>(total_bytes - free_bytes)));
      UNPROTECT(1);
      return result;
    });
  });
}

// Where faults of earlier asynchronous launches and copies surface.
SEXP C_quillmere_cuda_synchronize() {
  return routine_boundary([&]() -> SEXP {
    bring_up({Layer::Blas});
    await_device();
    throw_cuda(cuda_driver().cuCtxSynchronize(), "cuCtxSynchronize");
    return Rf_ScalarLogical(TRUE);
  });
}

// Loads the module once; later calls check the path's form and keep the first module.
SEXP C_quillmere_cuda_load_kernels(SEXP path) {
  return routine_boundary([&]() -> SEXP {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || string_element(path, 0) == NA_STRING) {
      raise_host_error("`path` must be one PTX file path.");
    }
    bring_up({Layer::Driver});
    if (kernel_module().module == nullptr) {
      const char* file = nullptr;  // in R's transient memory, valid until the routine returns
      r_call([&]() -> SEXP {
        file = Rf_translateCharUTF8(string_element(path, 0));
        return R_NilValue;
      });
      load_module(file);
    }
    return Rf_ScalarLogical(TRUE);
  });
}
