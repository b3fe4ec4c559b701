#include "weak_memory.h"

#include <array>
#include <functional>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "qsim/cuda_abi.h"

namespace qsim {
namespace {

constexpr std::size_t kLineBytes = 128;
// Few multiprocessors, so that a later block often finds lines an earlier one brought in.
constexpr unsigned kMultiprocessors = 2;
// Grids up to this many blocks run in a shuffled order; larger ones in an affine one.
constexpr uint64_t kShuffledBlocks = 1u << 20;

// Launches under the model so far: each gets its own block order.
std::atomic<uint64_t> g_launches{0};

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::string hex(uint64_t v) {
  char s[32];
  std::snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

}  // namespace

struct WeakMemoryLaunch::State {
  std::string kernel;
  qm_host::Dim3 grid{}, block{};
  uint64_t blocks = 1;
  uint64_t seed = 0;
  std::vector<uint32_t> order;      // position -> block, for grids of up to kShuffledBlocks
  uint64_t stride = 1, offset = 0;  // otherwise position p runs block (stride * p + offset) mod blocks

  // A byte some block stored and has not fenced since: its value, and the block.
  struct Held {
    uint64_t block;
    unsigned char value;
  };
  std::unordered_map<std::uintptr_t, Held> held;
  std::vector<std::uintptr_t> held_by_current;  // addresses the running block holds
  // Who last made each byte visible, and when (fences of the launch count the time).
  struct Visible {
    uint64_t block;
    uint64_t fence;
  };
  std::unordered_map<std::uintptr_t, Visible> made_visible_by;
  uint64_t fences = 0;           // the launch's fences so far
  uint64_t current_fenced = 0;   // the running block's last fence, on that count (0: none)

  struct Line {
    std::array<unsigned char, kLineBytes> bytes;
  };
  std::unordered_map<std::uintptr_t, Line> l1[kMultiprocessors];

  uint64_t current_block = 0;
  unsigned current_sm = 0;

  int status = 0;
  std::string fault;

  std::string block_name(uint64_t linear) const {
    const uint64_t plane = static_cast<uint64_t>(grid.x) * grid.y;
    std::ostringstream s;
    s << "block (" << linear % grid.x << "," << linear / grid.x % grid.y << "," << linear / plane << ")";
    return s.str();
  }
  std::string running_thread() const {
    const qm_host::Dim3 t = qm_host::t_thread_indices.thread_idx;
    std::ostringstream s;
    s << "thread (" << t.x << "," << t.y << "," << t.z << ") of " << block_name(current_block);
    return s.str();
  }
  void report(const std::string& line) {
    if (status != 0) return;
    status = CUDA_ERROR_LAUNCH_FAILED;
    fault = line;
  }

  void flush(std::uintptr_t address) {
    auto it = held.find(address);
    if (it == held.end()) return;
    *reinterpret_cast<unsigned char*>(address) = it->second.value;
    made_visible_by[address] = Visible{it->second.block, fences};
    if (it->second.block == current_block) {
      // The running block's multiprocessor may have taken the line in since the store.
      auto& cache = l1[current_sm];
      auto line_it = cache.find(address & ~(kLineBytes - 1));
      if (line_it != cache.end()) line_it->second.bytes[address & (kLineBytes - 1)] = it->second.value;
    }
    held.erase(it);
  }

  // The byte at `address` as the running block's load sees it.
  unsigned char load(std::uintptr_t address, bool is_volatile) {
    const unsigned char visible = *reinterpret_cast<const unsigned char*>(address);
    auto held_it = held.find(address);
    if (held_it != held.end()) {
      if (held_it->second.block == current_block) return held_it->second.value;
      std::ostringstream line;
      line << "weak memory: " << running_thread() << " reads " << hex(address) << ", which "
           << block_name(held_it->second.block)
           << " stored with no __threadfence() since: other blocks need not see a store before the writer's fence";
      report(line.str());
      return visible;
    }
    if (is_volatile) return visible;
    auto& cache = l1[current_sm];
    const std::uintptr_t line_address = address & ~(kLineBytes - 1);
    auto line_it = cache.find(line_address);
    if (line_it == cache.end()) {
      Line fresh;
      std::memcpy(fresh.bytes.data(), reinterpret_cast<const void*>(line_address), kLineBytes);
      // Bytes other blocks still hold are not in memory yet; the line has what memory has.
      cache.emplace(line_address, fresh);
      return visible;
    }
    const unsigned char cached = line_it->second.bytes[address - line_address];
    auto by = made_visible_by.find(address);
    // A stale answer is the kernel's fault once it has fenced since the store became
    // visible: it then counts on seeing it (an atomic told it the writer was done).
    if (cached != visible && by != made_visible_by.end() && by->second.fence < current_fenced) {
      std::ostringstream line;
      line << "weak memory: " << running_thread() << " reads " << hex(address)
           << " with a load that is not volatile, and its multiprocessor's L1 cache answers with the value from before "
           << block_name(by->second.block)
           << " stored there and fenced: what other blocks store during the launch must be read with volatile loads";
      report(line.str());
    }
    return cached;
  }

  void store(std::uintptr_t address, unsigned char value) {
    auto it = held.find(address);
    if (it != held.end() && it->second.block != current_block) flush(address);  // a race racecheck reports
    if (it == held.end() || it->second.block != current_block) held_by_current.push_back(address);
    held[address] = Held{current_block, value};
    // The multiprocessor's own stores keep its L1 current.
    auto& cache = l1[current_sm];
    auto line_it = cache.find(address & ~(kLineBytes - 1));
    if (line_it != cache.end()) line_it->second.bytes[address & (kLineBytes - 1)] = value;
  }

  void fence() {
    current_fenced = ++fences;
    for (std::uintptr_t address : held_by_current) {
      auto it = held.find(address);
      if (it != held.end() && it->second.block == current_block) flush(address);
    }
    held_by_current.clear();
  }
};

namespace {
thread_local WeakMemoryLaunch::State* t_weak = nullptr;
}  // namespace

WeakMemoryLaunch::WeakMemoryLaunch(const std::string& kernel, qm_host::Dim3 grid, qm_host::Dim3 block,
                                   bool repeatable)
    : state_(new State) {
  State& s = *state_;
  s.kernel = kernel;
  s.grid = grid;
  s.block = block;
  s.blocks = static_cast<uint64_t>(grid.x) * grid.y * grid.z;
  // An order of the blocks drawn anew for every launch: a shuffle, or for a huge grid
  // p -> (stride * p + offset) mod blocks with stride coprime to the block count.
  s.seed = repeatable ? mix(std::hash<std::string>()(kernel) ^ mix(s.blocks)) : mix(g_launches.fetch_add(1));
  if (s.blocks > 1 && s.blocks <= kShuffledBlocks) {
    s.order.resize(s.blocks);
    std::iota(s.order.begin(), s.order.end(), 0u);
    uint64_t state = s.seed;
    for (uint64_t i = s.blocks - 1; i > 0; --i) {
      state = mix(state);
      std::swap(s.order[i], s.order[state % (i + 1)]);
    }
  } else if (s.blocks > 1) {
    s.stride = s.seed % s.blocks;
    while (std::gcd(s.stride, s.blocks) != 1) s.stride = (s.stride + 1) % s.blocks;
    s.offset = mix(s.seed) % s.blocks;
  }
  t_weak = state_.get();
}

WeakMemoryLaunch::~WeakMemoryLaunch() { t_weak = nullptr; }

uint64_t WeakMemoryLaunch::block_at(uint64_t position) const {
  const State& s = *state_;
  if (!s.order.empty()) return s.order[position];
  return static_cast<uint64_t>((static_cast<unsigned __int128>(s.stride) * position + s.offset) % s.blocks);
}

void WeakMemoryLaunch::block_start(uint64_t position) {
  State& s = *state_;
  // What the previous block held stays held until the launch ends: it made no fence.
  s.held_by_current.clear();
  s.current_fenced = 0;
  s.current_block = block_at(position);
  // Not dealt in turn: with blocks numbered in a pattern, turns could put every block of
  // one kind on one multiprocessor.
  s.current_sm = static_cast<unsigned>(mix(s.seed ^ position) % kMultiprocessors);
}

void WeakMemoryLaunch::finish() {
  State& s = *state_;
  for (const auto& h : s.held) *reinterpret_cast<unsigned char*>(h.first) = h.second.value;
  s.held.clear();
  s.held_by_current.clear();
}

int WeakMemoryLaunch::status() const { return state_->status; }
std::string WeakMemoryLaunch::fault() const { return state_->fault; }

bool weak_memory_load(const void* address, void* out, std::size_t bytes, bool is_volatile) {
  WeakMemoryLaunch::State* s = t_weak;
  if (!s) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  auto* to = static_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < bytes; ++i) to[i] = s->load(at + i, is_volatile);
  return true;
}

bool weak_memory_store(void* address, const void* in, std::size_t bytes) {
  WeakMemoryLaunch::State* s = t_weak;
  if (!s) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const auto* from = static_cast<const unsigned char*>(in);
  for (std::size_t i = 0; i < bytes; ++i) s->store(at + i, from[i]);
  return true;
}

void weak_memory_fence() {
  if (WeakMemoryLaunch::State* s = t_weak) s->fence();
}

}  // namespace qsim
