// Loaded PTX modules, their function handles and kernel launches. The driver entry
// points add only their initialisation and context checks on top of these.
#pragma once

#include "core_export.h"
#include "launch_engine.h"
#include "qsim/cuda_abi.h"

namespace qsim {

// Driver statuses as cuModuleLoad / cuModuleUnload / cuModuleGetFunction return them.
QSIM_CORE_API int load_module(CUmodule* module, const char* path);
QSIM_CORE_API int unload_module(CUmodule module);
// Unloads every module, as destroying the context does; their handles become invalid.
QSIM_CORE_API void unload_all_modules();
QSIM_CORE_API int get_function(CUfunction* function, CUmodule module, const char* name);

// Adopts an already parsed module, for tests that need function handles without a PTX
// file on disk.
QSIM_CORE_API CUmodule adopt_module(PtxModule module);

// cuFuncSetAttribute / cuFuncGetAttribute after their context checks. The attributes a
// kernel can set are the opt-in to more dynamic shared memory (up to an sm_80 block's
// 163 KiB with its static memory) and the carveout hint; the ones it reports are those of
// the sm_80 code (registers from the launch-limits table).
QSIM_CORE_API int set_function_attribute(CUfunction function, int attribute, int value);
QSIM_CORE_API int get_function_attribute(int* value, int attribute, CUfunction function);

// cuLaunchKernel after its context checks: handle and argument checks, the armed launch
// fault, the kernel run and the launch log. A fault while the kernel runs breaks the
// context (a status that breaks it, such as 719 or 700) or becomes the pending deferred
// error; the launch itself reports success, as on a GPU.
QSIM_CORE_API int launch_function(CUfunction function, const LaunchGeometry& geometry,
                                  void** params, void** extra);

}  // namespace qsim
