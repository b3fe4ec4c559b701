// The record of accepted kernel launches that tests read through the control API.
#pragma once

#include "core_export.h"
#include "launch_engine.h"

namespace qsim {

QSIM_CORE_API void record_launch(const char* kernel, const LaunchGeometry& geometry);
QSIM_CORE_API int launches_of(const char* kernel);
// Grid x, y, z, block x, y, z, dynamic shared bytes; zeros before any launch.
QSIM_CORE_API void last_launch(int geometry[7]);
QSIM_CORE_API void clear_launch_log();

}  // namespace qsim
