#include "module_registry.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "device_memory.h"
#include "device_state.h"
#include "fault_injection.h"
#include "launch_log.h"

struct QsimModule;

struct QsimFunction {
  const qsim::PtxEntry* entry;
};

struct QsimModule {
  qsim::PtxModule ptx;
  std::map<std::string, std::unique_ptr<QsimFunction>> functions;
};

namespace qsim {
namespace {

// Handles are checked against the live sets, so a stale or forged handle gets
// CUDA_ERROR_INVALID_HANDLE instead of undefined behaviour.
struct Registry {
  std::mutex mu;
  std::set<QsimModule*> modules;
  std::set<QsimFunction*> functions;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// The kernel may use any allocation that an argument points into: every 8-byte word of
// the argument bytes (the PTX sizes say how many) that is a device address opens its
// allocation, which also covers pointers inside parameter records.
void open_pointed_allocations(DeviceWork& work, const PtxEntry& entry, void** params) {
  for (std::size_t i = 0; i < entry.params.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(params[i]);
    for (uint32_t at = 0; at + sizeof(CUdeviceptr) <= entry.params[i].size; at += sizeof(CUdeviceptr)) {
      CUdeviceptr word;
      std::memcpy(&word, bytes + at, sizeof word);
      work.touch(word);
    }
  }
}

}  // namespace

CUmodule adopt_module(PtxModule module) {
  auto* m = new QsimModule{std::move(module), {}};
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.modules.insert(m);
  return m;
}

int load_module(CUmodule* module, const char* path) {
  if (!module || !path) return CUDA_ERROR_INVALID_VALUE;
  PtxModule ptx;
  const int status = load_ptx_module(path, compute_major(), ptx);
  if (status != CUDA_SUCCESS) return status;
  *module = adopt_module(std::move(ptx));
  return CUDA_SUCCESS;
}

int unload_module(CUmodule module) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.modules.find(module);
  if (it == r.modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  for (auto& f : module->functions) r.functions.erase(f.second.get());
  r.modules.erase(it);
  delete module;
  return CUDA_SUCCESS;
}

void unload_all_modules() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (QsimModule* module : r.modules) delete module;
  r.modules.clear();
  r.functions.clear();
}

int get_function(CUfunction* function, CUmodule module, const char* name) {
  if (!function || !name) return CUDA_ERROR_INVALID_VALUE;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.modules.count(module)) return CUDA_ERROR_INVALID_HANDLE;
  auto known = module->functions.find(name);
  if (known != module->functions.end()) {
    *function = known->second.get();
    return CUDA_SUCCESS;
  }
  const PtxEntry* entry = find_entry(module->ptx, name);
  if (!entry) return CUDA_ERROR_NOT_FOUND;
  auto f = std::make_unique<QsimFunction>(QsimFunction{entry});
  *function = f.get();
  r.functions.insert(f.get());
  module->functions[name] = std::move(f);
  return CUDA_SUCCESS;
}

int launch_function(CUfunction function, const LaunchGeometry& geometry, void** params,
                    void** extra) {
  const PtxEntry* entry = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!function || !r.functions.count(function)) return CUDA_ERROR_INVALID_HANDLE;
    entry = function->entry;
  }
  // Parameters come only through kernelParams; the packed `extra` buffer is not offered.
  if (extra) return CUDA_ERROR_INVALID_VALUE;
  if (!params && !entry->params.empty()) return CUDA_ERROR_INVALID_VALUE;

  Fault fault;
  if (take_fault(FaultSite::launch, &fault)) {
    if (!fault.deferred) return fault.status;
    // A status that breaks the context is already the context's (take_fault) and will be
    // every later call's; any other is reported once, by the next synchronising call.
    if (!breaks_context(fault.status)) raise_deferred_error(fault.status);
    return CUDA_SUCCESS;
  }

  int status;
  ThreadTimes times;
  const bool profiled = profiling();
  const auto started = std::chrono::steady_clock::now();
  {
    DeviceWork work("kernel '" + entry->name + "'");
    open_pointed_allocations(work, *entry, params);
    status = work.run([&](bool serial) {
      times = ThreadTimes{};
      return run_kernel(*entry, geometry, params,
                        LaunchControl{&work.faulted(), serial, profiled ? &times : nullptr});
    });
    // An illegal access outranks whatever else the twin reported.
    if (work.finish() != CUDA_SUCCESS) status = CUDA_ERROR_ILLEGAL_ADDRESS;
  }
  // A geometry the device cannot run is refused at launch: it never counts as launched.
  if (status == CUDA_ERROR_INVALID_VALUE) return status;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  record_launch(entry->name.c_str(), geometry, seconds, profiled ? &times : nullptr);
  // A kernel that faulted (719 from the twin, 700 from memcheck) breaks the context, as on
  // a GPU: no later work runs on data it left half written.
  if (status != CUDA_SUCCESS) {
    if (breaks_context(status)) raise_sticky_error(status);
    else raise_deferred_error(status);
  }
  return CUDA_SUCCESS;
}

}  // namespace qsim
