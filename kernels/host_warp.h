// The warp part of the host-execution interface (host_execution.h): what the host build of
// a kernel needs to run CUDA's warp intrinsics, and the spellings it maps them onto.
//
//   declared here                 implemented by
//   ---------------------------   ------------------------------------------------------
//   warp_collective               the executor (simulator/launch/warp_exchange.cpp)
//   WarpSite                      here, inline: a call's place in the source and its
//                                 arguments, handed to warp_collective
//
// warp_intrinsics.h maps __shfl_sync and the rest onto WarpSite for the host build. A warp
// is 32 consecutive threads of the block, threadIdx linearised x fastest; a block whose size
// is not a multiple of 32 ends with a partial warp.
#pragma once

#if defined(__CUDA_ARCH__)
#error "host_warp.h is for the host build of kernels/ only"
#endif

#include <cstring>

#include "host_execution.h"
#include "host_shared_memory.h"

namespace qm_host {

enum class WarpOp : unsigned char {
  shfl,         // __shfl_sync: from lane `lane` of the caller's segment
  shfl_up,      // __shfl_up_sync: from `lane` lanes below
  shfl_down,    // __shfl_down_sync: from `lane` lanes above
  shfl_xor,     // __shfl_xor_sync: from the caller's lane xor `lane`
  ballot,       // __ballot_sync
  any,          // __any_sync
  all,          // __all_sync
  sync,         // __syncwarp
  active_mask,  // __activemask
};

// One lane's call of a warp intrinsic.
struct WarpCall {
  WarpOp op;
  unsigned mask;             // the lanes taking part (unused by active_mask)
  unsigned long long value;  // a shuffle's operand, its bytes zero-extended; a vote's predicate
  int lane;                  // srcLane, delta or laneMask
  int width;                 // a shuffle's segment width
  const char* file;          // the call in the kernel's source, for fault reports and for
  int line;                  // telling one call from another
  // A record shuffle (qm_shfl_up_record, qm_shfl_down_record): the lane's record, and where
  // the record it reads goes; `value` is then unused.
  const void* record = nullptr;
  void* record_out = nullptr;
  unsigned record_bytes = 0;
};

// Runs the calling kernel thread's part of a warp intrinsic: waits until every lane the
// mask names has reached the same call, then returns what this lane gets (a shuffle's value
// bits, a ballot, a vote as 0 or 1, the active mask). A lane the mask names that has exited,
// waits elsewhere or passes another mask, or a shuffle reading a lane the mask leaves out,
// fails the launch from here. A kernel registered without barriers must fail its launch
// here, as for __syncthreads: its threads cannot wait for each other.
unsigned long long warp_collective(const WarpCall& call);

// A shuffle's operand as the value of the element it names: a shared element is read first,
// as on a GPU, where the operand is a register loaded from it.
template <class T>
struct WarpValue {
  typedef T type;
};
template <class T>
struct WarpValue<SharedRef<T>> {
  typedef std::remove_cv_t<T> type;
};

// Where an intrinsic is called: the spellings of warp_intrinsics.h construct one with
// __FILE__ and __LINE__ and call the intrinsic on it.
class WarpSite {
 public:
  WarpSite(const char* file, int line) : file_(file), line_(line) {}

#define QM_HOST_SHUFFLE(name, op, lane_type)                                                              \
  template <class V, class T = typename WarpValue<V>::type>                                               \
  T name(unsigned mask, const V& var, lane_type lane, int width = 32) const {                             \
    static_assert(std::is_arithmetic_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),                          \
                  "warp shuffles move 4- and 8-byte scalars, as CUDA's do");                              \
    const T value = static_cast<T>(var);                                                                  \
    unsigned long long bits = 0;                                                                          \
    std::memcpy(&bits, &value, sizeof(T));                                                                \
    bits = warp_collective(WarpCall{op, mask, bits, static_cast<int>(lane), width, file_, line_});        \
    T out;                                                                                                \
    std::memcpy(&out, &bits, sizeof(T));                                                                  \
    return out;                                                                                           \
  }
  QM_HOST_SHUFFLE(shfl, WarpOp::shfl, int)
  QM_HOST_SHUFFLE(shfl_up, WarpOp::shfl_up, unsigned)
  QM_HOST_SHUFFLE(shfl_down, WarpOp::shfl_down, unsigned)
  QM_HOST_SHUFFLE(shfl_xor, WarpOp::shfl_xor, int)
#undef QM_HOST_SHUFFLE

  // A trivially copyable record as one shuffle: on a GPU, one shuffle per 4-byte word, all
  // with the same lanes, so here one rendezvous moves it whole.
  template <class R>
  R shfl_up_record(unsigned mask, const R& record, unsigned delta, int width = 32) const {
    return shuffle_record(WarpOp::shfl_up, mask, record, static_cast<int>(delta), width);
  }
  template <class R>
  R shfl_down_record(unsigned mask, const R& record, unsigned delta, int width = 32) const {
    return shuffle_record(WarpOp::shfl_down, mask, record, static_cast<int>(delta), width);
  }

  unsigned ballot(unsigned mask, int predicate) const {
    return static_cast<unsigned>(vote(WarpOp::ballot, mask, predicate));
  }
  int any(unsigned mask, int predicate) const { return static_cast<int>(vote(WarpOp::any, mask, predicate)); }
  int all(unsigned mask, int predicate) const { return static_cast<int>(vote(WarpOp::all, mask, predicate)); }
  void syncwarp(unsigned mask = 0xFFFFFFFFu) const { vote(WarpOp::sync, mask, 0); }
  unsigned activemask() const { return static_cast<unsigned>(vote(WarpOp::active_mask, 0, 0)); }

 private:
  template <class R>
  R shuffle_record(WarpOp op, unsigned mask, const R& record, int lane, int width) const {
    static_assert(std::is_trivially_copyable_v<R> && sizeof(R) % 4 == 0,
                  "a record shuffle moves whole 4-byte words of a trivially copyable record");
    // Copies: the executor sees only their addresses, so the caller's record can stay in
    // registers.
    const R in = record;
    R out = record;
    WarpCall call{op, mask, 0, lane, width, file_, line_};
    call.record = &in;
    call.record_out = &out;
    call.record_bytes = sizeof(R);
    warp_collective(call);
    return out;
  }

  unsigned long long vote(WarpOp op, unsigned mask, int predicate) const {
    return warp_collective(WarpCall{op, mask, predicate != 0 ? 1ULL : 0ULL, 0, 32, file_, line_});
  }

  const char* file_;
  int line_;
};

}  // namespace qm_host
