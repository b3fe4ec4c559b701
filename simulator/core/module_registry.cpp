#include "module_registry.h"

#include <chrono>
#include <cstdio>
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
  // CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES once set; negative until then.
  int64_t max_dynamic_shared = -1;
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
  auto f = std::make_unique<QsimFunction>(QsimFunction{entry, -1});
  *function = f.get();
  r.functions.insert(f.get());
  module->functions[name] = std::move(f);
  return CUDA_SUCCESS;
}

namespace {

// CUfunction_attribute values (NVIDIA's numbering).
enum : int {
  kAttributeMaxThreadsPerBlock = 0,
  kAttributeSharedSizeBytes = 1,
  kAttributeConstSizeBytes = 2,
  kAttributeLocalSizeBytes = 3,
  kAttributeNumRegs = 4,
  kAttributePtxVersion = 5,
  kAttributeBinaryVersion = 6,
  kAttributeCacheModeCa = 7,
  kAttributeMaxDynamicSharedSizeBytes = 8,
  kAttributePreferredSharedMemoryCarveout = 9,
};

}  // namespace

int set_function_attribute(CUfunction function, int attribute, int value) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!function || !r.functions.count(function)) return CUDA_ERROR_INVALID_HANDLE;
  const PtxEntry& entry = *function->entry;
  switch (attribute) {
    case kAttributeMaxDynamicSharedSizeBytes:
      // With the static shared memory, at most what an sm_80 block may opt in to.
      if (value < 0 || static_cast<uint64_t>(value) + entry.static_shared_bytes > kSm80SharedBytesOptIn) {
        std::fprintf(stderr,
                     "qsim: cuFuncSetAttribute: kernel '%s' cannot opt in to %d bytes of dynamic shared memory: "
                     "with its %u static bytes that is more than the %u an sm_80 block may have: "
                     "CUDA_ERROR_INVALID_VALUE\n",
                     entry.name.c_str(), value, entry.static_shared_bytes, kSm80SharedBytesOptIn);
        return CUDA_ERROR_INVALID_VALUE;
      }
      function->max_dynamic_shared = value;
      return CUDA_SUCCESS;
    case kAttributePreferredSharedMemoryCarveout:  // a hint, in percent (-1: no preference)
      return value >= -1 && value <= 100 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
    default:
      return CUDA_ERROR_INVALID_VALUE;
  }
}

int get_function_attribute(int* value, int attribute, CUfunction function) {
  if (!value) return CUDA_ERROR_INVALID_VALUE;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!function || !r.functions.count(function)) return CUDA_ERROR_INVALID_HANDLE;
  const PtxEntry& entry = *function->entry;
  switch (attribute) {
    case kAttributeMaxThreadsPerBlock: *value = static_cast<int>(max_threads_per_block(entry)); break;
    case kAttributeSharedSizeBytes: *value = static_cast<int>(entry.static_shared_bytes); break;
    case kAttributeConstSizeBytes: *value = 0; break;
    case kAttributeLocalSizeBytes: *value = 0; break;  // tools/check_ptx.sh allows no stack frame
    case kAttributeNumRegs: *value = static_cast<int>(entry.registers); break;
    case kAttributePtxVersion: *value = 63; break;
    case kAttributeBinaryVersion: *value = 80; break;
    case kAttributeCacheModeCa: *value = 0; break;
    case kAttributeMaxDynamicSharedSizeBytes:
      *value = static_cast<int>(function->max_dynamic_shared >= 0 ? function->max_dynamic_shared
                                                                   : default_dynamic_shared_limit(entry));
      break;
    case kAttributePreferredSharedMemoryCarveout: *value = -1; break;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
  return CUDA_SUCCESS;
}

int launch_function(CUfunction function, const LaunchGeometry& geometry, void** params,
                    void** extra) {
  const PtxEntry* entry = nullptr;
  int64_t max_dynamic_shared = -1;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!function || !r.functions.count(function)) return CUDA_ERROR_INVALID_HANDLE;
    entry = function->entry;
    max_dynamic_shared = function->max_dynamic_shared;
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
                        LaunchControl{&work.faulted(), serial, profiled ? &times : nullptr, max_dynamic_shared});
    });
    // An illegal access outranks whatever else the twin reported.
    if (work.finish() != CUDA_SUCCESS) status = CUDA_ERROR_ILLEGAL_ADDRESS;
  }
  // A launch the device cannot run is refused at launch: it never counts as launched.
  if (status == CUDA_ERROR_INVALID_VALUE || status == CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES) return status;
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
