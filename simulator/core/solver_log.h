// What the simulated cuSOLVER last told the product, for tests that account for the device
// memory the product allocates on its behalf (the gesvd workspace is LAPACK's own figure, so
// a test cannot know it in advance).
#pragma once

#include "core_export.h"

namespace qsim {

QSIM_CORE_API void record_gesvd_workspace(int lwork);
// The lwork (in doubles) of the last successful cusolverDnDgesvd_bufferSize; 0 before any.
QSIM_CORE_API int last_gesvd_workspace();

}  // namespace qsim
