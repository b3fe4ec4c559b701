#include "memory_calls.h"

#include <mutex>

namespace qsim {
namespace {

struct MemoryCalls {
  std::mutex mu;
  MemoryCallTotals totals{0, 0, 0.0};
};

MemoryCalls& the_calls() {
  static MemoryCalls* calls = new MemoryCalls();
  return *calls;
}

}  // namespace

double modelled_alloc_seconds(uint64_t bytes) {
  const uint64_t pages = (bytes + kPageBytes - 1) / kPageBytes;
  return kAllocSeconds + kAllocSecondsPerPage * static_cast<double>(pages);
}

double modelled_free_seconds() { return kFreeSeconds + kFreeSyncSeconds; }

void record_alloc_call(uint64_t bytes) {
  MemoryCalls& c = the_calls();
  std::lock_guard<std::mutex> lock(c.mu);
  ++c.totals.allocs;
  c.totals.modelled_seconds += modelled_alloc_seconds(bytes);
}

void record_free_call() {
  MemoryCalls& c = the_calls();
  std::lock_guard<std::mutex> lock(c.mu);
  ++c.totals.frees;
  c.totals.modelled_seconds += modelled_free_seconds();
}

MemoryCallTotals memory_calls() {
  MemoryCalls& c = the_calls();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.totals;
}

void clear_memory_calls() {
  MemoryCalls& c = the_calls();
  std::lock_guard<std::mutex> lock(c.mu);
  c.totals = MemoryCallTotals{0, 0, 0.0};
}

}  // namespace qsim
