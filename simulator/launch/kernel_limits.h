// What the launch checks need to know of each kernel of the shipped module beyond its PTX:
// the registers a thread takes on sm_80, from inst/ptx/quillmere.sm_80.limits (written by
// tools/ptx_limits.sh from ptxas -v, checked for staleness by tools/check_ptx.sh). The
// simulator is built with that table (kernel_limits_table.cmake turns it into code), as it
// is built with the host twins of the same kernels/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qsim {

struct KernelLimits {
  const char* name;
  uint32_t registers;            // a thread's, on sm_80
  uint32_t static_shared_bytes;  // a block's, as ptxas counts it
};

// The table's row for kernel `name`, or null when the table has none (a test kernel).
const KernelLimits* find_kernel_limits(const std::string& name);

// Every row, for tests.
const KernelLimits* kernel_limits_table(std::size_t* rows);

}  // namespace qsim
