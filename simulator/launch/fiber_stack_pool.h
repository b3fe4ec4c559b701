// Stacks for the fibers that run the threads of cooperative blocks. mmap'd with a guard
// page below each, and recycled: a launch of 1024-thread blocks would otherwise map and
// unmap 1024 stacks per block.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/context/stack_context.hpp>

namespace qsim {

constexpr std::size_t kFiberStackBytes = 256 * 1024;

// A worker's private cache in front of the process-wide pool, so that creating a fiber
// takes no lock in the common case. Returns its stacks to the pool when destroyed.
class FiberStackCache {
 public:
  FiberStackCache() = default;
  FiberStackCache(const FiberStackCache&) = delete;
  FiberStackCache& operator=(const FiberStackCache&) = delete;
  ~FiberStackCache();

  boost::context::stack_context take();
  void give_back(const boost::context::stack_context& stack);

 private:
  std::vector<boost::context::stack_context> stacks_;
};

// The StackAllocator Boost.Context calls when a fiber starts and ends.
class PooledFiberStack {
 public:
  explicit PooledFiberStack(FiberStackCache& cache) : cache_(&cache) {}
  boost::context::stack_context allocate() { return cache_->take(); }
  void deallocate(boost::context::stack_context& stack) noexcept { cache_->give_back(stack); }

 private:
  FiberStackCache* cache_;
};

}  // namespace qsim
