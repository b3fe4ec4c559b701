#include "fault_injection.h"

#include <map>
#include <mutex>
#include <string>

#include "device_state.h"

namespace qsim {
namespace {

struct Countdown {
  bool armed = false;
  int remaining = 0;
  Fault fault{0, false};
};

constexpr int kSites = 5;

struct FaultTable {
  std::mutex mu;
  Countdown countdowns[kSites];
  std::map<std::string, int> calls;
  bool solver_info_armed = false;
  int solver_info = 0;
};

FaultTable& table() {
  static FaultTable* t = new FaultTable();
  return *t;
}

// An injected status that would break the context on a GPU (700, 719, ...) breaks it here
// too, whatever call it was armed for: every later call then returns it. cuBLAS and
// cuSOLVER statuses are small numbers that never collide with those.
void break_context_for(int status) {
  if (breaks_context(status)) raise_sticky_error(status);
}

}  // namespace

void arm_fault(FaultSite site, int after, int status, bool deferred) {
  FaultTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Countdown& c = t.countdowns[static_cast<int>(site)];
  c.armed = after >= 0;
  c.remaining = after;
  c.fault = Fault{status, deferred};
}

bool take_fault(FaultSite site, Fault* fault) {
  FaultTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Countdown& c = t.countdowns[static_cast<int>(site)];
  if (!c.armed) return false;
  if (c.remaining > 0) {
    --c.remaining;
    return false;
  }
  c.armed = false;
  *fault = c.fault;
  break_context_for(fault->status);
  return true;
}

void arm_call_fault(const char* name, int status) {
  if (!name) return;
  FaultTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.calls[name] = status;
}

bool take_call_fault(const char* name, int* status) {
  FaultTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.calls.empty()) return false;
  auto it = t.calls.find(name);
  if (it == t.calls.end()) return false;
  *status = it->second;
  t.calls.erase(it);
  break_context_for(*status);
  return true;
}

void arm_solver_info(int info) {
  FaultTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.solver_info_armed = true;
  t.solver_info = info;
}

bool take_solver_info(int* info) {
  FaultTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.solver_info_armed) return false;
  t.solver_info_armed = false;
  *info = t.solver_info;
  return true;
}

void clear_faults() {
  FaultTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (Countdown& c : t.countdowns) c = Countdown{};
  t.calls.clear();
  t.solver_info_armed = false;
}

}  // namespace qsim
