#include "device_state.h"

#include <atomic>
#include <mutex>

#include "device_memory.h"
#include "fault_injection.h"
#include "launch_log.h"
#include "memory_calls.h"
#include "module_registry.h"

#include <vector>

struct QsimContext {
  int device;
};

namespace qsim {
namespace {

std::atomic<int> g_device_count{kDefaultDeviceCount};
std::atomic<int> g_compute_major{kDefaultComputeMajor};
std::atomic<bool> g_initialised{false};
std::atomic<int> g_deferred_error{0};
std::atomic<int> g_sticky_error{0};

QsimContext g_contexts[kMaxDevices];
thread_local CUcontext t_current = nullptr;

std::mutex g_context_mu;
int g_retained[kMaxDevices] = {};
std::vector<CUdeviceptr> g_abandoned;

void free_abandoned() {
  std::vector<CUdeviceptr> abandoned;
  {
    std::lock_guard<std::mutex> lock(g_context_mu);
    abandoned.swap(g_abandoned);
  }
  for (CUdeviceptr ptr : abandoned) device_free(ptr);
}

}  // namespace

void reset_device() {
  configure_device(kDefaultDeviceCount, kDefaultComputeMajor, static_cast<double>(kDefaultDeviceBytes));
  g_deferred_error = 0;
  g_sticky_error = 0;
  free_abandoned();
  clear_faults();
  clear_launch_log();
  clear_memory_calls();
}

bool breaks_context(int status) {
  switch (status) {
    case CUDA_ERROR_ILLEGAL_ADDRESS:
    case CUDA_ERROR_LAUNCH_TIMEOUT:
    case CUDA_ERROR_ASSERT:
    case CUDA_ERROR_HARDWARE_STACK_ERROR:
    case CUDA_ERROR_ILLEGAL_INSTRUCTION:
    case CUDA_ERROR_MISALIGNED_ADDRESS:
    case CUDA_ERROR_INVALID_ADDRESS_SPACE:
    case CUDA_ERROR_INVALID_PC:
    case CUDA_ERROR_LAUNCH_FAILED:
      return true;
    default:
      return false;
  }
}

void abandon_allocation(CUdeviceptr ptr) {
  std::lock_guard<std::mutex> lock(g_context_mu);
  g_abandoned.push_back(ptr);
}

void retain_primary_context(int device) {
  std::lock_guard<std::mutex> lock(g_context_mu);
  if (device >= 0 && device < kMaxDevices) ++g_retained[device];
}

int release_primary_context(int device) {
  std::lock_guard<std::mutex> lock(g_context_mu);
  if (device < 0 || device >= kMaxDevices || g_retained[device] == 0) return -1;
  return --g_retained[device];
}

void destroy_context() {
  g_deferred_error = 0;
  g_sticky_error = 0;
  {
    std::lock_guard<std::mutex> lock(g_context_mu);
    g_abandoned.clear();
  }
  device_free_all();
  unload_all_modules();
}

void configure_device(int count, int cc_major, double memory_bytes) {
  g_device_count = count < 0 ? 0 : (count > kMaxDevices ? kMaxDevices : count);
  g_compute_major = cc_major;
  if (memory_bytes >= 0) set_device_capacity(static_cast<uint64_t>(memory_bytes));
}

int device_count() { return g_device_count; }
int compute_major() { return g_compute_major; }

bool driver_initialised() { return g_initialised; }
void mark_driver_initialised() { g_initialised = true; }

CUcontext primary_context(int device) {
  if (device < 0 || device >= kMaxDevices) return nullptr;
  g_contexts[device].device = device;
  return &g_contexts[device];
}

bool is_primary_context(CUcontext ctx) {
  return ctx >= &g_contexts[0] && ctx < &g_contexts[kMaxDevices];
}

CUcontext current_context() { return t_current; }
void set_current_context(CUcontext ctx) { t_current = ctx; }

int require_context() {
  if (!g_initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (!t_current) return CUDA_ERROR_INVALID_CONTEXT;
  return g_sticky_error.load();
}

void raise_sticky_error(int status) {
  int expected = 0;
  g_sticky_error.compare_exchange_strong(expected, status);
}

int sticky_error() { return g_sticky_error.load(); }

void raise_deferred_error(int status) {
  int expected = 0;
  g_deferred_error.compare_exchange_strong(expected, status);
}

int take_deferred_error() { return g_deferred_error.exchange(0); }

}  // namespace qsim
