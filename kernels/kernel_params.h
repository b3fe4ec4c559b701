// Parameter records handed by value to kernels. Shared by the host library (src/) and the
// kernel source, so both sides agree on every byte; the checks below fail the build of
// either side if the layout drifts.
#pragma once

#define QM_MAX_DIMS 8

// Broadcasting a source tensor to a target shape (column-major on both sides).
struct BroadcastParams {
  int ndim;                              // target dimensions, 1..8
  int source_extents[QM_MAX_DIMS];       // source extent aligned to each target dimension (1 if absent)
  int target_extents[QM_MAX_DIMS];
  int padding;                           // zero; keeps the strides 8-byte aligned
  long long source_strides[QM_MAX_DIMS]; // source values between neighbours along each target dimension
};

// Summing or averaging over a set of dimensions.
struct ReduceParams {
  int ndim;         // input dimensions, 1..8
  int output_ndim;
  int keepdim;      // 1: reduced dimensions stay with extent 1
  int mean;         // 1: divide by the number of values summed
  int input_extents[QM_MAX_DIMS];
  int reduced[QM_MAX_DIMS];         // 1 where the input dimension is reduced
  int output_extents[QM_MAX_DIMS];
  int output_source[QM_MAX_DIMS];   // input dimension carried by each output dimension, -1 if reduced
};

static_assert(sizeof(BroadcastParams) == 136, "BroadcastParams must be 136 bytes");
static_assert(__builtin_offsetof(BroadcastParams, source_extents) == 4, "BroadcastParams layout");
static_assert(__builtin_offsetof(BroadcastParams, target_extents) == 36, "BroadcastParams layout");
static_assert(__builtin_offsetof(BroadcastParams, padding) == 68, "BroadcastParams layout");
static_assert(__builtin_offsetof(BroadcastParams, source_strides) == 72, "BroadcastParams layout");
static_assert(alignof(BroadcastParams) == 8, "BroadcastParams alignment");

static_assert(sizeof(ReduceParams) == 144, "ReduceParams must be 144 bytes");
static_assert(__builtin_offsetof(ReduceParams, input_extents) == 16, "ReduceParams layout");
static_assert(__builtin_offsetof(ReduceParams, reduced) == 48, "ReduceParams layout");
static_assert(__builtin_offsetof(ReduceParams, output_extents) == 80, "ReduceParams layout");
static_assert(__builtin_offsetof(ReduceParams, output_source) == 112, "ReduceParams layout");

// A running integer sum as the integer cumsum kernels carry it between passes (the chunk
// totals live in device memory the host allocates): the sum with NA counted as 0, the
// largest and smallest prefix sums seen, and whether an NA was seen (0 or 1).
struct QmIntSum {
  long long sum;
  long long high;
  long long low;
  long long missing;
};

static_assert(sizeof(QmIntSum) == 32, "QmIntSum must be 32 bytes");
