#include "check_modes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace qsim {
namespace {

bool from_environment(const char* variable, bool otherwise) {
  const char* v = std::getenv(variable);
  if (!v || !*v) return otherwise;
  return !(std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0 || std::strcmp(v, "false") == 0);
}

// Function-local, so that a launch from a static initialiser still finds them set.
std::atomic<bool>& racecheck() {
  static std::atomic<bool> on{from_environment("QSIM_RACECHECK", true)};
  return on;
}
std::atomic<bool>& global_checks() {
  static std::atomic<bool> on{from_environment("QSIM_GLOBAL_CHECKS", false)};
  return on;
}
std::atomic<bool>& weak_memory() {
  static std::atomic<bool> on{from_environment("QSIM_WEAK_MEMORY", false)};
  return on;
}
std::atomic<bool>& interleave() {
  static std::atomic<bool> on{from_environment("QSIM_INTERLEAVE", false)};
  return on;
}

}  // namespace

bool racecheck_enabled() { return racecheck().load(std::memory_order_relaxed); }
bool global_checks_enabled() { return global_checks().load(std::memory_order_relaxed); }
bool weak_memory_enabled() { return weak_memory().load(std::memory_order_relaxed); }
bool interleave_enabled() { return interleave().load(std::memory_order_relaxed); }

bool set_check(const char* name, bool on) {
  if (std::strcmp(name, "racecheck") == 0) {
    racecheck().store(on);
  } else if (std::strcmp(name, "global") == 0) {
    global_checks().store(on);
  } else if (std::strcmp(name, "weak_memory") == 0) {
    weak_memory().store(on);
  } else if (std::strcmp(name, "interleave") == 0) {
    interleave().store(on);
  } else {
    return false;
  }
  return true;
}

}  // namespace qsim
