// The library's one entry point: registers the .Call routines and closes every other way
// of reaching native code from R.

#include <R_ext/Rdynload.h>

#include "host/routines.h"

namespace {

#define ROUTINE(name, args) {#name, reinterpret_cast<DL_FUNC>(&name), args}

const R_CallMethodDef kRoutines[] = {
    ROUTINE(C_quillmere_cuda_diagnostics, 0),
    ROUTINE(C_quillmere_cuda_synchronize, 0),
    ROUTINE(C_quillmere_cuda_memory_info, 0),
    {nullptr, nullptr, 0},
};

#undef ROUTINE

}  // namespace

extern "C" void R_init_quillmere(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
