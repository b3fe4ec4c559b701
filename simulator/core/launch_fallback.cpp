// Stands in for the kernel engine while simulator/launch is not part of the build: it
// reads the `.entry` names so module handling works, but runs no kernel.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "launch_engine.h"
#include "qsim/cuda_abi.h"

namespace qsim {

int load_ptx_module(const std::string& path, int, PtxModule& out) {
  std::ifstream in(path);
  if (!in) return CUDA_ERROR_FILE_NOT_FOUND;
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  for (size_t at = s.find(".entry"); at != std::string::npos; at = s.find(".entry", at + 6)) {
    size_t begin = s.find_first_not_of(" \t", at + 6);
    size_t end = s.find_first_of(" \t(\n", begin);
    if (begin == std::string::npos || end == std::string::npos) return CUDA_ERROR_INVALID_PTX;
    out.entries.push_back(PtxEntry{s.substr(begin, end - begin), {}});
  }
  return CUDA_SUCCESS;
}

const PtxEntry* find_entry(const PtxModule& module, const char* name) {
  for (const PtxEntry& e : module.entries)
    if (e.name == name) return &e;
  return nullptr;
}

int run_kernel(const PtxEntry& entry, const LaunchGeometry&, void**) {
  std::fprintf(stderr, "qsim: no kernel engine in this build, cannot run %s\n", entry.name.c_str());
  return CUDA_ERROR_LAUNCH_FAILED;
}

}  // namespace qsim
