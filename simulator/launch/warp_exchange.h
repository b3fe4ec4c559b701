// What a BlockRunner knows of its threads' warp intrinsics (kernels/warp_intrinsics.h): the
// call each lane waits at and what it gets back, and the lanes released to run on.
//
// A warp intrinsic is a rendezvous of the lanes its mask names. The lane that completes it
// (the last of them to arrive) works out every lane's result and runs on; the others wait in
// their fibers until the BlockRunner resumes them from `ready`. When no thread of the block
// can run any more and lanes still wait, __activemask calls are answered (each with the
// lanes that wait at that same call) and any other wait can never end: the launch fails,
// naming the lane that did not come, and the waiting lanes are abandoned (their intrinsic
// throws, which ends their thread), so that no fiber is left suspended.
//
// The rules are sm_6x's, which the module targets: every lane a mask names must reach the
// same call (one place in the source) with the same mask; a lane that has exited, or that a
// partial warp does not have, never does. A shuffle may read only a lane the mask names.
// Memory ordering is not modelled: racecheck counts only __syncthreads() as ordering shared
// memory between threads, so warp-synchronous shared-memory code is reported as racing;
// warps exchange values through shuffles instead.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host_warp.h"

namespace qsim {

constexpr unsigned kWarpLanes = 32;

struct WarpLane {
  enum State : unsigned char {
    running,    // or waiting at a barrier, or exited (the BlockRunner's FiberSlot says)
    waiting,    // at `call`
    released,   // `result` is ready; in `ready` to be resumed
    abandoned,  // the launch has failed while it waited; its intrinsic throws when resumed
  };
  qm_host::WarpCall call{};
  unsigned long long result = 0;
  State state = running;
};

struct WarpLanes {
  std::vector<WarpLane> lanes;     // one per thread of the block
  std::vector<unsigned> waiting_in;  // per warp, the lanes in state `waiting` (bit l: lane l)
  std::vector<unsigned> ready;     // threads to resume, in order
  std::size_t next_ready = 0;
  unsigned waiting = 0;  // lanes in state `waiting`

  void start_block(unsigned threads) {
    lanes.assign(threads, WarpLane{});
    waiting_in.assign((threads + kWarpLanes - 1) / kWarpLanes, 0u);
    ready.clear();
    next_ready = 0;
    waiting = 0;
  }
  void wait(unsigned thread) {
    lanes[thread].state = WarpLane::waiting;
    waiting_in[thread / kWarpLanes] |= 1u << (thread % kWarpLanes);
    ++waiting;
  }
  // A waiting lane moves on to `state`.
  void leave(unsigned thread, WarpLane::State state) {
    lanes[thread].state = state;
    waiting_in[thread / kWarpLanes] &= ~(1u << (thread % kWarpLanes));
    --waiting;
  }
};

// The intrinsic's name as kernels spell it, with its parentheses.
const char* warp_op_name(qm_host::WarpOp op);

// "0-31", "3", "0-7,12": the lanes a mask names.
std::string describe_lanes(unsigned mask);

}  // namespace qsim
