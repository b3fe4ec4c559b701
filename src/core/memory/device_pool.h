#pragma once

// Freed device blocks kept for the next allocation of the same byte size, as the GPU
// libraries do (R torch, CuPy, RMM): on a GPU cuMemAlloc costs tens of microseconds and
// cuMemFree waits for the device, which a small operation would pay twice. A block goes back
// to the driver when the pool is full, when an allocation runs out of memory (the pool is
// emptied first), or when the device is lost (it is then forgotten).
//
// Reuse is in stream order: the library queues all its work on one stream, so work queued
// after a free runs after the work that used the block.
//
// QUILLMERE_DEVICE_POOL=off in the environment (read at the first allocation) keeps no block:
// every allocation is then a cuMemAlloc and every free a cuMemFree. The test suite runs so,
// where injected allocation faults and the simulator's checks of fresh and freed memory must
// meet every allocation.

#include <cstdint>

#include "runtime/cuda_abi.h"

// A kept block of exactly `bytes` (taken out of the pool), or false.
bool pool_take(uint64_t bytes, CUdeviceptr* out);

// Keeps a freed block for reuse; false when the caller must free it.
bool pool_keep(CUdeviceptr ptr, uint64_t bytes);

// Frees every kept block; returns the bytes given back.
uint64_t pool_trim();

// Bytes the pool holds, and how many blocks.
uint64_t pool_held_bytes();
uint64_t pool_held_blocks();
