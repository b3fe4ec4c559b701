#include "block_runner.h"

#include "global_checks.h"
#include "wild_access.h"
#include "thread_clock.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>

namespace qsim {
namespace {

constexpr std::size_t kSharedAlign = 16;

std::size_t round_up(std::size_t value, std::size_t align) {
  return (value + align - 1) / align * align;
}

// GPUs leave shared memory uninitialised; all-ones bytes (NaN doubles, -1 integers) make
// a kernel that relies on zeroed shared memory fail its tests here too.
constexpr unsigned char kSharedPoison = 0xFF;

// racecheck tracks shared memory in words of this many bytes: two threads storing to
// different bytes of one word between barriers count as a hazard, which none of our
// kernels does.
constexpr std::size_t kWordBytes = 4;
constexpr uint16_t kNoThread = 0xFFFF;
constexpr uint16_t kSeveralThreads = 0xFFFE;  // atomics of more than one thread

// A timed stretch of a kernel thread longer than this is checked against the OS thread's
// CPU clock (a system call): a preemption makes a stretch at least this long, and few
// stretches of a launch's threads are. The CPU clock is also read once this much time has
// passed since its last reading, so that a check's window stays short.
constexpr double kLongStretchNs = 20e3;
constexpr double kCpuReadingEveryNs = 1e6;

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// What a worker thread keeps from one launch to the next: the shared-memory arena and
// racecheck's records with their interval count (records of older intervals need no
// clearing), so a launch neither allocates nor clears them again.
struct WorkerScratch {
  std::unique_ptr<unsigned char[]> arena;
  std::size_t arena_bytes = 0;
  std::vector<BlockRunner::WordState> shadow;
  uint32_t interval = 0;
};
// A pointer, so that the simulator's thread-local storage stays small (see t_lane in
// global_checks.cpp).
thread_local std::unique_ptr<WorkerScratch> t_scratch;

}  // namespace

BlockRunner::BlockRunner(const KernelTwin& twin, qm_host::Dim3 grid, qm_host::Dim3 block,
                         uint32_t dynamic_shared_bytes, void* const* args, bool time_threads,
                         uint32_t shared_limit)
    : twin_(twin),
      grid_(grid),
      block_(block),
      threads_per_block_(block.x * block.y * block.z),
      dynamic_bytes_(dynamic_shared_bytes),
      args_(args),
      static_base_(round_up(dynamic_shared_bytes, kSharedAlign)),
      shared_limit_(shared_limit),
      time_threads_(time_threads),
      // Measured once per process, before any thread is timed (the first call waits).
      ticks_per_ns_(time_threads ? thread_clock_ticks_per_ns() : 1.0) {
  if (time_threads_) {
    cpu_reading_ns_ = os_thread_cpu_ns();
    cpu_reading_tick_ = thread_clock();
  }
  // Room for any split of the 48 KiB between dynamic and static shared memory.
  const std::size_t arena_bytes = static_base_ + kMaxSharedBytesPerBlock + kSharedAlign;
  if (!t_scratch) t_scratch.reset(new WorkerScratch());
  if (t_scratch->arena_bytes >= arena_bytes) {
    arena_storage_ = std::move(t_scratch->arena);
  } else {
    arena_storage_.reset(new unsigned char[arena_bytes]);
    t_scratch->arena_bytes = arena_bytes;
  }
  auto raw = reinterpret_cast<std::uintptr_t>(arena_storage_.get());
  shared_ = arena_storage_.get() + (round_up(raw, kSharedAlign) - raw);
  shadow_ = std::move(t_scratch->shadow);
  interval_ = t_scratch->interval;
  track_races_ = racecheck_enabled();

  qm_host::t_thread_indices.grid_dim = grid_;
  qm_host::t_thread_indices.block_dim = block_;
  t_running_block = this;
}

BlockRunner::~BlockRunner() {
  t_running_block = nullptr;
  t_scratch->arena = std::move(arena_storage_);
  t_scratch->shadow = std::move(shadow_);
  t_scratch->interval = interval_;
}

qm_host::Dim3 BlockRunner::thread_index(unsigned linear) const {
  return qm_host::Dim3{linear % block_.x, (linear / block_.x) % block_.y,
                       linear / (block_.x * block_.y)};
}

std::string BlockRunner::thread_name(unsigned linear) const {
  if (linear == kSeveralThreads) return "several threads";
  const qm_host::Dim3 t = thread_index(linear);
  return "thread (" + std::to_string(t.x) + "," + std::to_string(t.y) + "," + std::to_string(t.z) + ")";
}

void BlockRunner::run(uint64_t block_linear) {
  const uint64_t plane = static_cast<uint64_t>(grid_.x) * grid_.y;
  qm_host::t_thread_indices.block_idx =
      qm_host::Dim3{static_cast<unsigned>(block_linear % grid_.x),
                    static_cast<unsigned>(block_linear / grid_.x % grid_.y),
                    static_cast<unsigned>(block_linear / plane)};
  std::memset(shared_, kSharedPoison, dynamic_bytes_);
  static_used_ = 0;
  static_slots_.clear();
  fault_.clear();
  fault_is_hazard_ = false;
  if (twin_.cooperative) {
    run_fibers();
  } else {
    run_plain();
  }
  if (!fault_.empty()) throw KernelFault(fault_);
}

uint64_t BlockRunner::stretch_ticks(uint64_t& mark) {
  const uint64_t end = thread_clock();
  uint64_t ticks = end - mark;
  mark = end;
  const double since_reading = static_cast<double>(end - cpu_reading_tick_);
  const bool long_stretch = static_cast<double>(ticks) > kLongStretchNs * ticks_per_ns_;
  if (long_stretch || since_reading > kCpuReadingEveryNs * ticks_per_ns_) {
    const uint64_t cpu_ns = os_thread_cpu_ns();
    // Wall time since the last reading that the OS thread did not run: with a preemption
    // in the window, this stretch is where it landed (a preempted stretch is long, so
    // each one gets a reading of its own).
    const double ran = static_cast<double>(cpu_ns - cpu_reading_ns_) * ticks_per_ns_;
    const double descheduled = since_reading - ran;
    if (long_stretch && descheduled > 0) {
      ticks = descheduled >= static_cast<double>(ticks) ? 0 : ticks - static_cast<uint64_t>(descheduled);
    }
    cpu_reading_ns_ = cpu_ns;
    cpu_reading_tick_ = mark = thread_clock();  // the reading is no thread's time
  }
  return ticks;
}

void BlockRunner::account_thread(uint64_t ticks) {
  const double t = static_cast<double>(ticks);
  if (t > longest_) longest_ = t;
  total_ += t;
}

ThreadTimes BlockRunner::thread_times() {
  return ThreadTimes{longest_, total_};
}

void BlockRunner::start_interval() {
  global_barrier();
  if (++interval_ == 0) {
    // After 2^32 intervals on one worker: forget them all rather than mistake an old one.
    std::fill(shadow_.begin(), shadow_.end(), WordState{});
    interval_ = 1;
  }
}

void BlockRunner::run_plain() {
  // No barriers: the whole block is one interval.
  start_interval();
  try {
    current_thread_ = 0;
    if (!time_threads_ && twin_.run_block != nullptr) {
      twin_.run_block(args_, &current_thread_);
      return;
    }
    // One clock read per thread: a thread's end is the next one's start.
    uint64_t mark = time_threads_ ? thread_clock() : 0;
    for (unsigned z = 0; z < block_.z; ++z) {
      for (unsigned y = 0; y < block_.y; ++y) {
        for (unsigned x = 0; x < block_.x; ++x) {
          qm_host::t_thread_indices.thread_idx = qm_host::Dim3{x, y, z};
          twin_.invoke(args_);
          if (time_threads_) account_thread(stretch_ticks(mark));
          ++current_thread_;
        }
      }
    }
  } catch (const KernelFault&) {
    throw;
  } catch (const WildAccessEnd&) {
    // The block ends at the thread that ran wild; the work reports the access when it
    // finishes, and the launch fails then.
  } catch (const std::exception& e) {
    throw KernelFault(e.what());
  }
}

void BlockRunner::run_fibers() {
  namespace ctx = boost::context;
  fiber_slots_.assign(threads_per_block_, FiberSlot{});
  for (unsigned z = 0, i = 0; z < block_.z; ++z) {
    for (unsigned y = 0; y < block_.y; ++y) {
      for (unsigned x = 0; x < block_.x; ++x) fiber_slots_[i++].index = qm_host::Dim3{x, y, z};
    }
  }

  // A fiber runs threads in order, each to its end or to the first barrier or warp
  // intrinsic it waits at; then the fiber is that thread's until it finishes, and the next
  // thread starts on a fresh fiber. So a block whose threads never wait (a cooperative
  // kernel taking a path without barriers) runs on one fiber with no switch per thread,
  // while a barrier still holds every thread on a fiber of its own. Timed threads get a
  // fiber each, so that each one's time is its own.
  constexpr unsigned kNoFiber = ~0u;
  std::vector<ctx::fiber> fibers;
  fibers.reserve(threads_per_block_);
  std::vector<unsigned> fiber_of(threads_per_block_, kNoFiber);
  unsigned next_thread = 0;  // the first thread no fiber has started
  unsigned finished = 0;
  const bool fiber_per_thread = time_threads_;
  auto threads_in_turn = [this, &next_thread, &finished, fiber_per_thread](ctx::fiber&& scheduler) {
    do {
      const unsigned i = next_thread++;
      FiberSlot& slot = fiber_slots_[i];
      slot.scheduler = &scheduler;
      qm_host::t_thread_indices.thread_idx = slot.index;
      current_thread_ = i;
      try {
        twin_.invoke(args_);
      } catch (const WildAccessEnd&) {
        // reported when the work finishes
      } catch (const std::exception& e) {
        // The thread ends here; the others still run to completion so that no fiber is
        // left suspended.
        report(e.what());
      }
      slot.exited = true;
      ++finished;
    } while (!fiber_per_thread && next_thread < threads_per_block_);
    return std::move(scheduler);
  };

  // Each pass resumes every live thread once; it runs until its next barrier or its end.
  // So when a pass is over, every live thread waits at a barrier and the next pass
  // releases them all, while threads that returned count as arrived. That is the GPU's
  // rule: a thread that exits no longer holds up a barrier (PTX `exit`), so
  // `if (t >= n) return; ... __syncthreads();` is sound. The rule it does not bend is the
  // one for the threads still running: all of them must reach the same __syncthreads()
  // (CUDA allows a barrier in conditional code only where the condition is the same across
  // the block), which check_barrier_agreement holds them to after every pass. No product
  // kernel leans on the exit rule today: top-k returns early only a whole block at a time,
  // before its first barrier, and the sparse kernels never return early.
  //
  // A thread may also stop at a warp intrinsic (warp_exchange.cpp) until the lanes its mask
  // names have all come; those released during a pass run on in it, to their next barrier.
  if (time_threads_) fiber_ticks_.assign(threads_per_block_, 0);
  warps_.start_block(threads_per_block_);
  uint64_t mark = 0;
  // Runs fiber f, which starts or resumes thread `first`; afterwards the fiber, if it
  // still has work, belongs to the thread that made it wait.
  auto run = [&](unsigned f, unsigned first) {
    fibers[f] = std::move(fibers[f]).resume();
    if (time_threads_) fiber_ticks_[first] += stretch_ticks(mark);
    if (fibers[f]) fiber_of[current_thread_] = f;
  };
  auto resume = [&](unsigned i) {
    qm_host::t_thread_indices.thread_idx = fiber_slots_[i].index;
    current_thread_ = i;
    run(fiber_of[i], i);
  };
  bool first_pass = true;
  while (finished < threads_per_block_) {
    start_interval();
    if (time_threads_) mark = thread_clock();
    if (first_pass) {
      while (next_thread < threads_per_block_) {
        const unsigned first = next_thread;
        fibers.emplace_back(std::allocator_arg, PooledFiberStack(stacks_), threads_in_turn);
        if (time_threads_) mark = thread_clock();  // making the fiber is no thread's time
        run(static_cast<unsigned>(fibers.size() - 1), first);
      }
      first_pass = false;
    } else {
      for (unsigned i = 0; i < threads_per_block_; ++i) {
        if (!fiber_slots_[i].exited) resume(i);
      }
    }
    do {
      while (warps_.next_ready < warps_.ready.size()) resume(warps_.ready[warps_.next_ready++]);
      warps_.ready.clear();
      warps_.next_ready = 0;
    } while (settle_warps());
    if (finished < threads_per_block_) check_barrier_agreement();
  }
  if (time_threads_) {
    for (uint64_t ticks : fiber_ticks_) account_thread(ticks);
  }
}

void BlockRunner::check_barrier_agreement() {
  if (!fault_.empty() && !(fault_is_hazard_ && fault_interval_ == interval_)) return;
  const FiberSlot* first = nullptr;
  unsigned first_thread = 0;
  for (unsigned i = 0; i < threads_per_block_; ++i) {
    const FiberSlot& slot = fiber_slots_[i];
    if (slot.exited) continue;
    if (first == nullptr) {
      first = &slot;
      first_thread = i;
      continue;
    }
    if (slot.barrier_line != first->barrier_line ||
        (slot.barrier_file != first->barrier_file && std::strcmp(slot.barrier_file, first->barrier_file) != 0)) {
      const qm_host::Dim3 b = qm_host::t_thread_indices.block_idx;
      std::ostringstream message;
      message << "synccheck: divergent __syncthreads() in block (" << b.x << "," << b.y << "," << b.z
              << "): " << thread_name(first_thread) << " waits at " << base_name(first->barrier_file) << ":"
              << first->barrier_line << " while " << thread_name(i) << " waits at "
              << base_name(slot.barrier_file) << ":" << slot.barrier_line
              << "; every thread that has not exited must reach the same barrier";
      fault_ = message.str();
      fault_is_hazard_ = false;
      return;
    }
  }
}

void BlockRunner::report(std::string fault) {
  if (fault_.empty()) fault_ = std::move(fault);
}

void BlockRunner::barrier(const char* file, int line) {
  if (!twin_.cooperative) {
    throw KernelFault("kernel '" + twin_.name +
                      "' reached __syncthreads() but is registered without barriers "
                      "(QM_REGISTER_KERNEL); register it with QM_REGISTER_COOPERATIVE_KERNEL");
  }
  FiberSlot& slot = fiber_slots_[current_thread_];
  slot.barrier_file = file;
  slot.barrier_line = line;
  boost::context::fiber& scheduler = *slot.scheduler;
  scheduler = std::move(scheduler).resume();
}

void BlockRunner::track_shared() {
  // Only kernels that use shared memory pay for the words' records.
  const std::size_t words = (static_base_ + kMaxSharedBytesPerBlock) / kWordBytes;
  if (shadow_.size() < words) shadow_.resize(words);
}

void* BlockRunner::dynamic_shared() {
  track_shared();
  return shared_;
}

std::size_t BlockRunner::dynamic_shared_bytes() const { return dynamic_bytes_; }

void* BlockRunner::static_shared(const void* key, const char* name, std::size_t bytes,
                                 std::size_t align) {
  for (const auto& slot : static_slots_) {
    if (slot.key == key) return shared_ + slot.offset;
  }
  track_shared();
  const std::size_t offset = round_up(static_used_, align > kSharedAlign ? align : kSharedAlign);
  // Static arrays alone stay within 48 KiB (ptxas refuses more); with dynamic memory beyond
  // that, opted in to, the block may have up to shared_limit_.
  if (offset + bytes > kMaxSharedBytesPerBlock || dynamic_bytes_ + offset + bytes > shared_limit_) {
    const std::size_t limit = offset + bytes > kMaxSharedBytesPerBlock ? kMaxSharedBytesPerBlock : shared_limit_;
    throw KernelFault("kernel '" + twin_.name + "' uses more than " +
                      (limit == kMaxSharedBytesPerBlock ? std::string("48 KiB") : std::to_string(limit) + " bytes") +
                      " of shared memory per block (" + std::to_string(dynamic_bytes_) + " dynamic + " +
                      std::to_string(offset + bytes) + " static bytes)");
  }
  unsigned char* where = shared_ + static_base_ + offset;
  std::memset(where, kSharedPoison, bytes);
  static_used_ = offset + bytes;
  static_slots_.push_back(StaticSlot{key, name, static_base_ + offset, bytes});
  return where;
}

std::string BlockRunner::describe_shared(std::size_t offset) const {
  for (const auto& slot : static_slots_) {
    if (offset >= slot.offset && offset < slot.offset + slot.bytes) {
      return "byte " + std::to_string(offset - slot.offset) + " of '" + slot.name + "'";
    }
  }
  return "byte " + std::to_string(offset) + " of the dynamic shared memory";
}

void BlockRunner::report_hazard(const char* hazard, const char* access, unsigned other,
                                const char* other_access, std::size_t offset) {
  if (!fault_.empty()) return;
  const qm_host::Dim3 b = qm_host::t_thread_indices.block_idx;
  std::ostringstream message;
  message << "racecheck: " << hazard << " hazard on shared memory in block (" << b.x << "," << b.y << ","
          << b.z << "): " << thread_name(current_thread_) << " " << access << " "
          << describe_shared(offset) << ", which " << thread_name(other) << " " << other_access
          << " with no __syncthreads() between";
  fault_ = message.str();
  fault_is_hazard_ = true;
  fault_interval_ = interval_;
}

void BlockRunner::report_out_of_bounds(const void* address, std::size_t bytes, qm_host::SharedAccess kind,
                                       std::uintptr_t first, std::uintptr_t end) {
  const auto base = reinterpret_cast<std::uintptr_t>(shared_);
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string array = "the dynamic shared memory";
  for (const auto& slot : static_slots_) {
    if (base + slot.offset == first) array = std::string("'") + slot.name + "'";
  }
  const qm_host::Dim3 b = qm_host::t_thread_indices.block_idx;
  std::ostringstream message;
  message << "memcheck: " << thread_name(current_thread_) << " of block (" << b.x << "," << b.y << "," << b.z
          << ") " << (kind == qm_host::SharedAccess::read ? "reads " : "writes ") << bytes << " bytes at byte "
          << static_cast<std::ptrdiff_t>(at - first) << " of " << array << " of " << (end - first)
          << " bytes, outside the array";
  const std::size_t offset = at - base;
  if (at >= base && offset < static_base_ + static_used_) {
    if (offset < dynamic_bytes_) {
      message << " (in the dynamic shared memory)";
    } else {
      for (const auto& slot : static_slots_) {
        if (offset >= slot.offset && offset < slot.offset + slot.bytes) message << " (in '" << slot.name << "')";
      }
    }
  }
  throw KernelFault(message.str());
}

void BlockRunner::report_outside(std::size_t offset, std::size_t bytes, qm_host::SharedAccess kind) {
  const qm_host::Dim3 b = qm_host::t_thread_indices.block_idx;
  std::ostringstream message;
  message << "memcheck: " << thread_name(current_thread_) << " of block (" << b.x << "," << b.y << ","
          << b.z << ") " << (kind == qm_host::SharedAccess::read ? "reads " : "writes ") << bytes
          << " bytes at shared offset " << static_cast<std::ptrdiff_t>(offset)
          << ", outside the block's shared memory (" << dynamic_bytes_ << " dynamic bytes";
  for (const auto& slot : static_slots_) message << ", '" << slot.name << "' of " << slot.bytes << " bytes";
  message << ")";
  throw KernelFault(message.str());
}

// One word's record against an access of thread `me`; false after reporting a hazard.
template <qm_host::SharedAccess kind>
inline bool BlockRunner::track_word(std::size_t w, std::size_t at, uint16_t me) {
  using qm_host::SharedAccess;
  WordState& word = shadow_[w];
  // Another thread's store or atomic since the last barrier.
  const bool stored_by_other = word.write_interval == interval_ && word.writer != me;
  const bool atomic_by_other = word.atomic_interval == interval_ && word.atomic_thread != me;
  if constexpr (kind == SharedAccess::read) {
    if (stored_by_other) return report_hazard("read-after-write", "reads", word.writer, "wrote", at), false;
    if (atomic_by_other) {
      return report_hazard("read-after-write", "reads", word.atomic_thread, "updated atomically", at), false;
    }
    if (word.read_interval != interval_) {
      word.read_interval = interval_;
      word.reader = me;
      word.second_reader = kNoThread;
    } else if (word.reader != me && word.second_reader == kNoThread) {
      word.second_reader = me;
    }
    return true;
  }
  const uint16_t other_reader = word.read_interval != interval_ ? kNoThread
                                : word.reader != me            ? word.reader
                                                               : word.second_reader;
  if constexpr (kind == SharedAccess::write) {
    if (stored_by_other) return report_hazard("write-after-write", "writes", word.writer, "wrote", at), false;
    if (atomic_by_other) {
      return report_hazard("write-after-write", "writes", word.atomic_thread, "updated atomically", at), false;
    }
    if (other_reader != kNoThread) return report_hazard("write-after-read", "writes", other_reader, "read", at), false;
    word.write_interval = interval_;
    word.writer = me;
    return true;
  }
  // Atomics are ordered among themselves, not with plain loads and stores.
  if (stored_by_other) {
    return report_hazard("write-after-write", "atomically updates", word.writer, "wrote", at), false;
  }
  if (other_reader != kNoThread) {
    return report_hazard("write-after-read", "atomically updates", other_reader, "read", at), false;
  }
  word.atomic_thread = atomic_by_other ? kSeveralThreads : me;
  word.atomic_interval = interval_;
  return true;
}

template <qm_host::SharedAccess kind>
inline void BlockRunner::track_words(std::size_t offset, std::size_t end, uint16_t me) {
  const std::size_t first = offset / kWordBytes;
  const std::size_t last = (end - 1) / kWordBytes;
  // The common accesses, an int or a double, are one or two whole words.
  if (!track_word<kind>(first, offset, me)) return;
  for (std::size_t w = first + 1; w <= last; ++w) {
    if (!track_word<kind>(w, w * kWordBytes, me)) return;
  }
}

void BlockRunner::shared_access(const void* address, std::size_t bytes, qm_host::SharedAccess kind) {
  // As unsigned arithmetic, an address below the arena lands far past its end (and its
  // end may wrap round to a small number).
  const std::size_t offset =
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(shared_);
  const std::size_t end = offset + bytes;
  // The views check each access against their own array (host_shared_memory.h); this only
  // keeps a view made up by hand inside the arena.
  if (end > static_base_ + kMaxSharedBytesPerBlock || end < offset) report_outside(offset, bytes, kind);
  if (!track_races_ || !fault_.empty()) return;  // one report per launch is enough

  const auto me = static_cast<uint16_t>(current_thread_);
  switch (kind) {
    case qm_host::SharedAccess::read: return track_words<qm_host::SharedAccess::read>(offset, end, me);
    case qm_host::SharedAccess::write: return track_words<qm_host::SharedAccess::write>(offset, end, me);
    case qm_host::SharedAccess::atomic: return track_words<qm_host::SharedAccess::atomic>(offset, end, me);
  }
}

}  // namespace qsim
