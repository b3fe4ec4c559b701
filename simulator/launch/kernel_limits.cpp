#include "kernel_limits.h"

namespace qsim {
namespace {

// Generated at build time from inst/ptx/quillmere.sm_80.limits.
const KernelLimits kTable[] = {
#include "kernel_limits_table.inc"
};

}  // namespace

const KernelLimits* find_kernel_limits(const std::string& name) {
  for (const KernelLimits& row : kTable) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

const KernelLimits* kernel_limits_table(std::size_t* rows) {
  *rows = sizeof kTable / sizeof kTable[0];
  return kTable;
}

}  // namespace qsim
