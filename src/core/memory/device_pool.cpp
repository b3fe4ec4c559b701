#include "memory/device_pool.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "runtime/device_loss.h"
#include "runtime/driver_api.h"

namespace {

// Blocks up to this size are kept, up to this much in all: enough for the temporaries and
// results of a chain of operations on matrices of a few hundred megabytes, little beside a
// GPU's memory.
constexpr uint64_t kMostBlockBytes = 256ull << 20;
constexpr uint64_t kMostHeldBytes = 1ull << 30;

// Routines and finalizers run on R's main thread only.
struct Pool {
  std::unordered_map<uint64_t, std::vector<CUdeviceptr>> by_size;
  uint64_t held_bytes = 0;
  uint64_t held_blocks = 0;
  int enabled = -1;  // read from the environment at first use
};

Pool& pool() {
  static Pool p;
  return p;
}

bool enabled() {
  Pool& p = pool();
  if (p.enabled < 0) {
    const char* v = std::getenv("QUILLMERE_DEVICE_POOL");
    p.enabled = (v != nullptr && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0 || std::strcmp(v, "FALSE") == 0))
                    ? 0
                    : 1;
  }
  return p.enabled == 1;
}

// A lost device frees nothing more: what the pool holds is forgotten, as the process's
// exit gives it back.
void forget_if_lost() {
  Pool& p = pool();
  if (!device_loss().lost || p.held_blocks == 0) return;
  p.by_size.clear();
  p.held_bytes = 0;
  p.held_blocks = 0;
}

}  // namespace

bool pool_take(uint64_t bytes, CUdeviceptr* out) {
  if (!enabled()) return false;
  forget_if_lost();
  Pool& p = pool();
  auto it = p.by_size.find(bytes);
  if (it == p.by_size.end() || it->second.empty()) return false;
  *out = it->second.back();
  it->second.pop_back();
  p.held_bytes -= bytes;
  --p.held_blocks;
  return true;
}

bool pool_keep(CUdeviceptr ptr, uint64_t bytes) {
  if (!enabled() || ptr == 0 || bytes == 0 || bytes > kMostBlockBytes) return false;
  forget_if_lost();
  if (device_loss().lost) return false;
  Pool& p = pool();
  if (p.held_bytes + bytes > kMostHeldBytes) return false;
  try {
    p.by_size[bytes].push_back(ptr);
  } catch (...) {
    return false;  // no host memory to remember it: freed instead
  }
  p.held_bytes += bytes;
  ++p.held_blocks;
  return true;
}

uint64_t pool_trim() {
  forget_if_lost();
  Pool& p = pool();
  const uint64_t given = p.held_bytes;
  const CudaDriverApi& driver = cuda_driver();
  for (auto& entry : p.by_size) {
    for (CUdeviceptr ptr : entry.second) {
      if (driver.cuMemFree_v2 != nullptr) driver.cuMemFree_v2(ptr);
    }
  }
  p.by_size.clear();
  p.held_bytes = 0;
  p.held_blocks = 0;
  return given;
}

uint64_t pool_held_bytes() {
  forget_if_lost();
  return pool().held_bytes;
}

uint64_t pool_held_blocks() {
  forget_if_lost();
  return pool().held_blocks;
}
