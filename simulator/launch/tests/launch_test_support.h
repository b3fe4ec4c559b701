// Shared by the launch tests: launching a registered twin without a PTX file.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "kernel_registry.h"
#include "launch_engine.h"

namespace qsim_test {

// The entry a matching PTX would declare for a registered twin.
inline qsim::PtxEntry entry_for(const std::string& name) {
  const qsim::KernelTwin* twin = qsim::find_kernel_twin(name);
  return qsim::PtxEntry{name, twin ? twin->params : std::vector<qsim::PtxParam>{}};
}

struct Dim {
  unsigned x, y = 1, z = 1;
};

inline int launch(const qsim::PtxEntry& entry, Dim grid, Dim block, unsigned shared_bytes,
                  std::initializer_list<const void*> args) {
  std::vector<void*> params;
  for (const void* arg : args) params.push_back(const_cast<void*>(arg));
  const qsim::LaunchGeometry geometry{{grid.x, grid.y, grid.z}, {block.x, block.y, block.z}, shared_bytes};
  return qsim::run_kernel(entry, geometry, params.data());
}

}  // namespace qsim_test
