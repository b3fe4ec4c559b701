#include "fiber_stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace qsim {
namespace {

std::mutex g_pool_mutex;
// Never unmapped: the stacks are reused by every later launch, and the pool only grows
// to the most fibers that were alive at once.
std::vector<boost::context::stack_context>& pool() {
  static auto* stacks = new std::vector<boost::context::stack_context>();
  return *stacks;
}

boost::context::stack_context map_stack() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t total = kFiberStackBytes + page;
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  // A kernel that overruns its stack faults on the guard page instead of corrupting
  // the neighbouring fiber's stack.
  if (mprotect(base, page, PROT_NONE) != 0) {
    munmap(base, total);
    throw std::bad_alloc();
  }
  boost::context::stack_context stack;
  stack.size = kFiberStackBytes;
  stack.sp = static_cast<char*>(base) + total;  // stacks grow down from the top
  return stack;
}

}  // namespace

boost::context::stack_context FiberStackCache::take() {
  if (stacks_.empty()) {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    if (!pool().empty()) {
      stacks_.push_back(pool().back());
      pool().pop_back();
    }
  }
  if (stacks_.empty()) return map_stack();
  boost::context::stack_context stack = stacks_.back();
  stacks_.pop_back();
  return stack;
}

void FiberStackCache::give_back(const boost::context::stack_context& stack) {
  stacks_.push_back(stack);
}

FiberStackCache::~FiberStackCache() {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  pool().insert(pool().end(), stacks_.begin(), stacks_.end());
}

}  // namespace qsim
