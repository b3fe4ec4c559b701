#include "solver_log.h"

#include <atomic>

namespace qsim {
namespace {

std::atomic<int> g_last_gesvd_workspace{0};

}  // namespace

void record_gesvd_workspace(int lwork) { g_last_gesvd_workspace.store(lwork); }
int last_gesvd_workspace() { return g_last_gesvd_workspace.load(); }

}  // namespace qsim
