// Warp intrinsics on the fibers of a block (see warp_exchange.h): qm_host::warp_collective
// and the BlockRunner's side of it. A lane records its call and waits; the lane whose arrival
// completes the rendezvous works out every lane's result by PTX's rules and releases the
// others; BlockRunner::run_fibers resumes them and, once nothing else can run, asks
// settle_warps to answer __activemask or to fail the launch over a rendezvous that cannot end.
#include "warp_exchange.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "block_runner.h"

namespace qsim {
namespace {

using qm_host::WarpCall;
using qm_host::WarpOp;

bool is_shuffle(WarpOp op) {
  return op == WarpOp::shfl || op == WarpOp::shfl_up || op == WarpOp::shfl_down || op == WarpOp::shfl_xor;
}

// Lanes meet only at the same op on the same source line, with file names matched by pointer or
// else by content. The shuffle operands (lane, width) are not compared, so each lane keeps its
// own.
bool same_call(const WarpCall& a, const WarpCall& b) {
  return a.op == b.op && a.line == b.line && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string hex_mask(unsigned mask) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", mask);
  return text;
}

// The lane a shuffle reads, as shfl.sync picks it: within the caller's segment of `width`
// lanes, or the caller's own lane when the source falls past the segment's clamp (below its
// first lane for up, above its last for down and xor).
unsigned shuffle_source(const WarpCall& call, unsigned lane) {
  // These are the bits that pick the segment. Width 8 gives (32-8)&31 = 24, so lane 13 lies in
  // 8..15 (first = 13&24 = 8, last = 8|7 = 15). Width 32 gives 0: the whole warp is one segment.
  const unsigned segment = (kWarpLanes - static_cast<unsigned>(call.width)) & (kWarpLanes - 1);
  const unsigned b = static_cast<unsigned>(call.lane) & (kWarpLanes - 1);
  const unsigned first = lane & segment;
  const unsigned last = first | (~segment & (kWarpLanes - 1));
  switch (call.op) {
    // With width 8 and delta 2, lane 10 reads lane 8, but lane 9 would need lane 7, below its
    // segment, so it reads itself.
    case WarpOp::shfl_up: return lane >= first + b ? lane - b : lane;
    case WarpOp::shfl_down: return lane + b <= last ? lane + b : lane;
    case WarpOp::shfl_xor: return (lane ^ b) <= last ? lane ^ b : lane;
    // The source wraps within the segment: source 13 with width 8 is offset 13&7 = 5, so a caller
    // in 8..15 reads lane 13 and one in 0..7 reads lane 5.
    default: return first | (b & ~segment);
  }
}

}  // namespace

const char* warp_op_name(WarpOp op) {
  switch (op) {
    case WarpOp::shfl: return "__shfl_sync()";
    case WarpOp::shfl_up: return "__shfl_up_sync()";
    case WarpOp::shfl_down: return "__shfl_down_sync()";
    case WarpOp::shfl_xor: return "__shfl_xor_sync()";
    case WarpOp::ballot: return "__ballot_sync()";
    case WarpOp::any: return "__any_sync()";
    case WarpOp::all: return "__all_sync()";
    case WarpOp::sync: return "__syncwarp()";
    case WarpOp::active_mask: return "__activemask()";
  }
  return "a warp intrinsic";
}

std::string describe_lanes(unsigned mask) {
  std::string out;
  for (unsigned l = 0; l < kWarpLanes;) {
    if (!(mask >> l & 1u)) {
      ++l;
      continue;
    }
    // Extend over the run of set bits, so 0x10ff gives "0-7,12" and an empty mask gives "none".
    unsigned end = l;
    while (end + 1 < kWarpLanes && (mask >> (end + 1) & 1u)) ++end;
    if (!out.empty()) out += ",";
    out += std::to_string(l);
    if (end > l) out += "-" + std::to_string(end);
    l = end + 1;
  }
  return out.empty() ? "none" : out;
}

std::string BlockRunner::lane_name(unsigned thread) const {
  return "lane " + std::to_string(thread % kWarpLanes) + " (" + thread_name(thread) + ")";
}

// "synccheck: __shfl_sync() at scan.cu:80 in block (3,0,0), warp 1 (threads 32-63): "
std::string BlockRunner::warp_place(unsigned thread, const WarpCall& call) const {
  const qm_host::Dim3 b = qm_host::t_thread_indices.block_idx;
  const unsigned first = thread - thread % kWarpLanes;
  // A partial last warp ends at the block's last thread: in a 40-thread block, thread 35 reports
  // threads 32-39.
  const unsigned last = std::min(first + kWarpLanes, threads_per_block_) - 1;
  std::ostringstream place;
  place << "synccheck: " << warp_op_name(call.op) << " at " << base_name(call.file) << ":" << call.line
        << " in block (" << b.x << "," << b.y << "," << b.z << "), warp " << thread / kWarpLanes << " (threads "
        << first << "-" << last << "): ";
  return place.str();
}

void BlockRunner::release_abandoned_warps() {
  // Each lane still waiting is abandoned and queued, so its fiber resumes and its intrinsic
  // throws. The loop stops once the waiting count reaches zero.
  for (unsigned t = 0; t < warps_.lanes.size() && warps_.waiting > 0; ++t) {
    if (warps_.lanes[t].state != WarpLane::waiting) continue;
    warps_.leave(t, WarpLane::abandoned);
    warps_.ready.push_back(t);
  }
}

void BlockRunner::warp_fault(std::string fault) {
  report(std::move(fault));
  // From complete_warp_call the caller already waits; from check_warp_call it does not yet. Moving
  // it to running keeps release_abandoned_warps from queueing the thread that is throwing now.
  if (warps_.lanes[current_thread_].state == WarpLane::waiting) warps_.leave(current_thread_, WarpLane::running);
  release_abandoned_warps();
  throw KernelFault(fault_);
}

void BlockRunner::check_warp_call(unsigned thread, const WarpCall& call) {
  const unsigned lane = thread % kWarpLanes;
  // Only shuffles take a width. w & (w-1) clears the lowest set bit, so it is zero only for powers
  // of two; for example, 12 & 11 = 8 fails.
  if (is_shuffle(call.op) && (call.width < 1 || call.width > static_cast<int>(kWarpLanes) ||
                              (call.width & (call.width - 1)) != 0)) {
    warp_fault(warp_place(thread, call) + lane_name(thread) + " passes width " + std::to_string(call.width) +
               ", which is not a power of two from 1 to 32");
  }
  if (call.op == WarpOp::active_mask) return;
  if (!(call.mask >> lane & 1u)) {
    warp_fault(warp_place(thread, call) + lane_name(thread) + " calls it with mask " + hex_mask(call.mask) +
               ", which leaves out its own lane");
  }
  const unsigned lanes_here = std::min(kWarpLanes, threads_per_block_ - (thread - lane));
  // In a 40-thread block the last warp has 8 lanes, so mask 0xffffffff names missing lanes 8-31. A
  // full warp is handled apart because 1u << 32 is undefined.
  const unsigned missing = lanes_here == kWarpLanes ? 0u : call.mask & ~((1u << lanes_here) - 1u);
  if (missing != 0) {
    warp_fault(warp_place(thread, call) + lane_name(thread) + " passes mask " + hex_mask(call.mask) +
               ", which names lanes " + describe_lanes(missing) + " that this warp of a " +
               std::to_string(threads_per_block_) + "-thread block does not have");
  }
}

bool BlockRunner::complete_warp_call(unsigned thread) {
  std::vector<WarpLane>& lanes = warps_.lanes;
  const WarpCall call = lanes[thread].call;
  const unsigned base = thread - thread % kWarpLanes;
  // The cheap test comes first: every named lane must be set in this warp's waiting bitset.
  if ((warps_.waiting_in[thread / kWarpLanes] & call.mask) != call.mask) return false;  // not all here yet
  for (unsigned l = 0; l < kWarpLanes; ++l) {
    if (!(call.mask >> l & 1u)) continue;
    const WarpLane& other = lanes[base + l];
    // A named lane waiting at another call leaves this one pending; settle_warps deals with that
    // once no thread can run.
    if (other.state != WarpLane::waiting || !same_call(other.call, call)) return false;
  }
  // Everyone named is here: they and any other lane waiting at this call must agree on the mask.
  const unsigned lanes_here = std::min(kWarpLanes, threads_per_block_ - base);
  for (unsigned l = 0; l < lanes_here; ++l) {
    const WarpLane& other = lanes[base + l];
    const bool named = call.mask >> l & 1u;
    if (other.state != WarpLane::waiting || !same_call(other.call, call)) continue;
    // A lane at this call with a different mask faults if it is named or if its mask overlaps this
    // one. Disjoint masks are separate groups: lanes 0-15 passing 0x0000ffff and lanes 16-31
    // passing 0xffff0000 at one line are fine.
    if (other.call.mask != call.mask && (named || (other.call.mask & call.mask) != 0)) {
      warp_fault(warp_place(thread, call) + lane_name(thread) + " passes mask " + hex_mask(call.mask) + " and " +
                 lane_name(base + l) + " mask " + hex_mask(other.call.mask) +
                 "; the lanes that meet at a call must pass the same mask");
    }
  }

  // Bit l is set when named lane l passed a nonzero value. Ballot returns these bits, any tests
  // them for nonzero, and all compares them with the mask.
  unsigned votes = 0;
  for (unsigned l = 0; l < kWarpLanes; ++l) {
    if ((call.mask >> l & 1u) && lanes[base + l].call.value != 0) votes |= 1u << l;
  }
  for (unsigned l = 0; l < kWarpLanes; ++l) {
    if (!(call.mask >> l & 1u)) continue;
    WarpLane& lane = lanes[base + l];
    switch (call.op) {
      case WarpOp::ballot: lane.result = votes; break;
      case WarpOp::any: lane.result = votes != 0; break;
      case WarpOp::all: lane.result = votes == call.mask; break;
      case WarpOp::sync: lane.result = 0; break;
      default: {
        // Each lane's source comes from its own lane and width operands, which same_call leaves
        // unchecked.
        const unsigned source = shuffle_source(lane.call, l);
        // Out-of-segment reads fall back to the caller's own lane, which the mask names, so only a
        // source inside the segment can fault here.
        if (!(call.mask >> source & 1u)) {
          warp_fault(warp_place(thread, call) + lane_name(base + l) + " reads lane " + std::to_string(source) +
                     ", which mask " + hex_mask(call.mask) + " leaves out; a shuffle may read only the lanes "
                     "its mask names");
        }
        // A record is copied byte for byte from the source lane's call into this lane's
        // record_out; a scalar shuffle puts the value in result.
        if (lane.call.record != nullptr) {
          std::memcpy(lane.call.record_out, lanes[base + source].call.record, lane.call.record_bytes);
        } else {
          lane.result = lanes[base + source].call.value;
        }
      }
    }
  }
  for (unsigned l = 0; l < kWarpLanes; ++l) {
    if (!(call.mask >> l & 1u)) continue;
    // The completing thread runs on and returns from warp_collective. The other named lanes are
    // queued in lane order for run_fibers to resume.
    warps_.leave(base + l, base + l == thread ? WarpLane::running : WarpLane::released);
    if (base + l != thread) warps_.ready.push_back(base + l);
  }
  return true;
}

bool BlockRunner::settle_warps() {
  // Returns false when nothing waits. Otherwise it returns true once lanes are queued in ready,
  // either by answering __activemask or by failing the launch.
  if (warps_.waiting == 0) return false;
  std::vector<WarpLane>& lanes = warps_.lanes;
  // __activemask(): the lanes of the warp that wait at that same call are the active ones.
  bool released = false;
  for (unsigned t = 0; t < lanes.size(); ++t) {
    if (lanes[t].state != WarpLane::waiting || lanes[t].call.op != WarpOp::active_mask) continue;
    const unsigned base = t - t % kWarpLanes;
    const unsigned lanes_here = std::min(kWarpLanes, threads_per_block_ - base);
    unsigned active = 0;
    for (unsigned l = 0; l < lanes_here; ++l) {
      const WarpLane& other = lanes[base + l];
      // If lanes 0-3 wait at the same __activemask line, each gets 0xf. Once they leave, the rest
      // of that group no longer counts as waiting, so each group is answered once.
      if (other.state == WarpLane::waiting && same_call(other.call, lanes[t].call)) active |= 1u << l;
    }
    for (unsigned l = 0; l < lanes_here; ++l) {
      if (!(active >> l & 1u)) continue;
      lanes[base + l].result = active;
      warps_.leave(base + l, WarpLane::released);
      warps_.ready.push_back(base + l);
    }
    released = true;
  }
  // Answering __activemask may let other lanes arrive, so no wait is reported as stuck this round.
  if (released) return true;

  // Every other wait is for a lane that will never come.
  unsigned stuck = 0;
  while (lanes[stuck].state != WarpLane::waiting) ++stuck;
  // The lowest waiting thread is the one reported; waiting is nonzero, so the scan above always
  // finds one.
  const WarpCall& call = lanes[stuck].call;
  const unsigned base = stuck - stuck % kWarpLanes;
  std::string where = "every lane it names is elsewhere";
  for (unsigned l = 0; l < kWarpLanes; ++l) {
    const unsigned other = base + l;
    if (!(call.mask >> l & 1u)) continue;
    const WarpLane& lane = lanes[other];
    if (lane.state == WarpLane::waiting && same_call(lane.call, call)) continue;
    // The report names the first named lane that is not at this call: it has exited, it waits at
    // another intrinsic, or else, since nothing can run, it waits at __syncthreads().
    if (fiber_slots_[other].exited) {
      where = lane_name(other) + " has exited";
    } else if (lane.state == WarpLane::waiting) {
      where = lane_name(other) + " waits at " + warp_op_name(lane.call.op) + " at " + base_name(lane.call.file) +
              ":" + std::to_string(lane.call.line);
    } else {
      where = lane_name(other) + " waits at __syncthreads() at " + base_name(fiber_slots_[other].barrier_file) +
              ":" + std::to_string(fiber_slots_[other].barrier_line);
    }
    break;
  }
  report(warp_place(stuck, call) + lane_name(stuck) + " waits there with mask " + hex_mask(call.mask) + ", but " +
         where + "; every lane the mask names must reach the same call");
  // Only the first stuck lane is described; release_abandoned_warps then queues every waiting
  // lane, this one included.
  release_abandoned_warps();
  return true;
}

unsigned long long BlockRunner::warp_collective(const WarpCall& call) {
  // The waits below need a cooperative kernel; any other kernel fails the launch at once.
  if (!twin_.cooperative) {
    throw KernelFault("kernel '" + twin_.name + "' reached " + warp_op_name(call.op) +
                      " but is registered without barriers (QM_REGISTER_KERNEL), so its lanes cannot wait "
                      "for each other; register it with QM_REGISTER_COOPERATIVE_KERNEL");
  }
  const unsigned me = current_thread_;
  // The call is checked before wait(), so a malformed call faults while the lane still counts as
  // running.
  check_warp_call(me, call);
  WarpLane& lane = warps_.lanes[me];
  lane.call = call;
  warps_.wait(me);
  // __activemask never completes here, because its answer depends on which lanes wait once nothing
  // else can run, and settle_warps decides that.
  if (call.op != WarpOp::active_mask && complete_warp_call(me)) return lane.result;

  boost::context::fiber& scheduler = *fiber_slots_[me].scheduler;
  // Control switches to the block's scheduler fiber. resume() returns when run_fibers switches
  // back, and the scheduler's new continuation is stored for the next suspension.
  scheduler = std::move(scheduler).resume();
  // This lane's wait ended after the launch had already failed; it goes back to running before it
  // throws.
  if (lane.state == WarpLane::abandoned) {
    lane.state = WarpLane::running;
    throw KernelFault(fault_);  // the launch has failed already; this ends the thread
  }
  lane.state = WarpLane::running;
  return lane.result;
}

}  // namespace qsim

unsigned long long qm_host::warp_collective(const WarpCall& call) {
  qsim::BlockRunner* block = qsim::t_running_block;
  if (block == nullptr) {
    // Only reachable by calling a twin directly instead of through run_kernel.
    std::fprintf(stderr, "qsim: %s called outside a kernel launch\n", qsim::warp_op_name(call.op));
    std::abort();
  }
  return block->warp_collective(call);
}
