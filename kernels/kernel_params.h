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

// How the reduction kernels walk their input, worked out on the host from ReduceParams.
// Adjacent dimensions that are both reduced or both kept are merged and extent-1 ones
// dropped, which leaves at most four kept and four reduced runs. Output o is the kept
// runs' mixed-radix number (first fastest); the values summed into it are numbered j in
// [0, values) over the reduced runs the same way, and a thread steps j by `step` with
// per-digit additions (step_digit) and carries: no division inside the walk.
// Work is split into units = parts * n; unit u is part u / n of output u % n, the values
// j in [part * chunk, (part + 1) * chunk).
#define QM_REDUCE_RUNS 4
#define QM_REDUCE_BY_THREAD 0  // a thread per unit, walking a chunk of consecutive j
#define QM_REDUCE_BY_WARP 1    // 32 lanes per unit, interleaved over its chunk (first run contiguous)
#define QM_REDUCE_BLOCK 256    // threads per block of the reduction kernels
#define QM_REDUCE_WARP_LANES 32
#define QM_REDUCE_WARP_UNITS 4  // most units a warp takes a round
struct ReduceLayout {
  long long n;                 // output values
  long long values;            // values summed into each output
  long long units;             // n * parts
  long long parts;             // units per output; > 1: partials, then a finishing pass
  long long step;              // j step between one thread's values
  long long chunk;             // the j range of one part
  long long step_offset;       // input offset of one step before carries
  long long kept_extent[QM_REDUCE_RUNS];
  long long kept_stride[QM_REDUCE_RUNS];
  long long reduced_extent[QM_REDUCE_RUNS];  // 1 past reduced_count
  long long reduced_stride[QM_REDUCE_RUNS];  // 0 past reduced_count
  long long step_digit[QM_REDUCE_RUNS];
  long long carry_offset[QM_REDUCE_RUNS];    // offset change when digit k wraps into k + 1
  int kept_count;
  int reduced_count;
  int mode;                    // QM_REDUCE_BY_THREAD or QM_REDUCE_BY_WARP
  int mean;
  int warp_units;              // by warp: units a warp takes a round, 1 to QM_REDUCE_WARP_UNITS
  int combine_lanes;           // threads adding one output's partials: a power of two, at most the block
};

// Whole-tensor summaries (max, min, range, prod, any, all, sums and means without missing
// values, which.max, which.min): one kernel per element type, with an operation code.
#define QM_SUMMARY_SUM 0        // also the mean: sum and count of the values present
#define QM_SUMMARY_PROD 1
#define QM_SUMMARY_MAX 2        // also which.max
#define QM_SUMMARY_MIN 3        // also which.min
#define QM_SUMMARY_RANGE 4
#define QM_SUMMARY_LOGICAL 5    // any and all
#define QM_SUMMARY_OPS 6
// Flags of a summary record.
#define QM_SUMMARY_HAS_NA 1     // R's NA (integer NA, or the double NaN with low word 1954)
#define QM_SUMMARY_HAS_NAN 2    // any other NaN
#define QM_SUMMARY_HAS_TRUE 4   // a non-zero value
#define QM_SUMMARY_HAS_FALSE 8  // a zero

struct SummaryParams {
  long long n;       // values
  long long chunk;   // values per unit, a multiple of 32
  long long units;   // ceil(n / chunk); > 1: partials, then the last block adds them up
  int op;
  int padding;
};

// What a run of values comes to, missing values left out of every field but the flags.
// Integer sums are exact in isum; `first` and `second` hold the sum, the product, the
// extreme or (for range) the minimum and the maximum.
struct SummaryRecord {
  double first;
  double second;
  long long isum;
  long long count;   // values present
  long long index;   // 0-based position of the first extreme, -1 without one
  long long flags;
};

static_assert(sizeof(SummaryParams) == 32, "SummaryParams must be 32 bytes");
static_assert(sizeof(SummaryRecord) == 48, "SummaryRecord must be 48 bytes");

static_assert(sizeof(ReduceLayout) == 272, "ReduceLayout must be 272 bytes");
static_assert(__builtin_offsetof(ReduceLayout, kept_extent) == 56, "ReduceLayout layout");
static_assert(__builtin_offsetof(ReduceLayout, kept_count) == 248, "ReduceLayout layout");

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

// Stable top-k of a distance block: the query rows one block of threads shares. Neighbouring
// threads take neighbouring query rows of one candidate column, which the column-major
// block stores side by side.
#define QM_TOPK_TILE_ROWS 32
// The longest candidate list a thread keeps in shared memory; the general kernel selects
// this many neighbours a round.
#define QM_TOPK_LIST_MAX 32
// Long candidate rows are split across blocks, each block (one warp) reading a slice of a
// tile's candidates (see knn_block.cu), with a list of up to QM_TOPK_SPLIT_LIST_MAX per
// thread: the neighbours it selects a round. A row's threshold comes from about
// QM_TOPK_SAMPLE of its candidates, evenly spaced; a slice is at least
// QM_TOPK_SPLIT_MIN_COLUMNS candidates, so the lists a split keeps stay cheap next to its
// reads.
#define QM_TOPK_SPLIT_LIST_MAX 128
#define QM_TOPK_SAMPLE 1024
// The threshold's blocks: QM_TOPK_SAMPLE_ROWS query rows of QM_TOPK_SAMPLE_LANES lanes
// each (256 threads), a lane keeping up to QM_TOPK_SAMPLE_LIST_MAX samples (12 KiB).
#define QM_TOPK_SAMPLE_ROWS 8
#define QM_TOPK_SAMPLE_LANES 32
#define QM_TOPK_SAMPLE_LIST_MAX (QM_TOPK_SPLIT_LIST_MAX / QM_TOPK_SAMPLE_LANES)
#define QM_TOPK_SPLIT_MIN_COLUMNS 256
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

// A running product as the cumprod kernels carry it: fraction * 2^exponent, the fraction in
// [0.5, 1) for finite non-zero values (zero, infinities and NaN stand as themselves with
// exponent 0). R multiplies in long double, so a product that passes the double range on
// its way (1e300 * 1e300 * 1e-300) comes back to a finite value there; the exponent kept
// apart does the same, with every multiplication rounding as a double one would.
struct QmScaledProduct {
  double fraction;
  long long exponent;
};
static_assert(sizeof(QmScaledProduct) == 16, "QmScaledProduct must be 16 bytes");

// Row and column sums and means of a column-major matrix (rowSums, colSums, rowMeans,
// colMeans). Each output's values are cut into `parts` runs; with more than one, every run
// leaves a MarginPartial (at part * outputs + output) and a finishing pass adds them up,
// `finish_lanes` threads per output.
//  - by column: a unit is one run of `chunk` rows of one column, read by `lanes` threads
//    side by side (a power of two, at most 32); units of one block meet in shared memory.
//  - by row: a thread takes one row and every parts-th column from its part on;
//    `lanes` (a power of two, at most 256) neighbouring threads take neighbouring rows and
//    the block's 256 / lanes groups of them take neighbouring parts, so a warp always reads
//    one stretch of the matrix.
#define QM_MARGIN_BY_COLUMN 0
#define QM_MARGIN_BY_ROW 1
#define QM_MARGIN_BLOCK 256
struct MarginLayout {
  long long rows;
  long long cols;
  long long outputs;       // cols by column, rows by row
  long long values;        // values per output: rows by column, cols by row
  long long parts;
  long long chunk;         // by column: rows per part
  int mode;                // QM_MARGIN_BY_COLUMN or QM_MARGIN_BY_ROW
  int lanes;
  int finish_lanes;        // a power of two, at most QM_MARGIN_BLOCK
  int na_rm;
  int mean;
  int op;                  // margin extremes (margin_extremes.cu): QM_MARGIN_MAX, _MIN or _PROD
};
// One run's sum and count of the values present, and the input offset of its first missing
// value (QM_MARGIN_NONE without one); the offset grows with the position along an output,
// so the smallest is the first in R's order.
#define QM_MARGIN_NONE 0x7fffffffffffffffLL
struct MarginPartial {
  double sum;
  long long count;
  long long missing_at;
};
// apply(x, MARGIN, max / min / prod, na.rm) by the same layouts: one run's largest value
// (of the negated values for min) and the input offset of its first occurrence
// (QM_MARGIN_NONE without a value present), or for prod its product as a fraction and a
// power of two kept apart (QmScaledProduct), and QM_MARGIN_HAS_NA / _HAS_NAN for the
// missing values it met.
#define QM_MARGIN_MAX 0
#define QM_MARGIN_MIN 1
#define QM_MARGIN_PROD 2
#define QM_MARGIN_HAS_NA 1   // R's NA (integer NA, or the double NaN with low word 1954)
#define QM_MARGIN_HAS_NAN 2  // any other NaN
struct MarginExtremePartial {
  double value;    // the extreme, or the product's fraction
  long long aux;   // the extreme's input offset, or the product's power of two
  int flags;
  int padding;
};
static_assert(sizeof(MarginLayout) == 72, "MarginLayout must be 72 bytes");
static_assert(sizeof(MarginExtremePartial) == 24, "MarginExtremePartial must be 24 bytes");
static_assert(__builtin_offsetof(MarginLayout, mode) == 48, "MarginLayout layout");
static_assert(sizeof(MarginPartial) == 24, "MarginPartial must be 24 bytes");

// max.col: each row's columns cut into `segments` runs of `width` consecutive columns. A
// thread takes one row of one segment, `lanes` (a power of two, at most 256) neighbouring
// threads neighbouring rows, the block's 256 / lanes groups of them neighbouring segments.
// The finishing pass gives each row `finish_lanes` threads (a power of two, at most 256),
// each taking `finish_run` consecutive segments.
#define QM_MAX_COL_BLOCK 256
#define QM_MAX_COL_FIRST 0
#define QM_MAX_COL_LAST 1
#define QM_MAX_COL_RANDOM 2
struct MaxColLayout {
  long long rows;
  long long cols;
  long long segments;
  long long width;
  int lanes;
  int finish_lanes;
  int finish_run;
  int ties;  // QM_MAX_COL_FIRST, _LAST or _RANDOM
};
// One segment of one row: its largest value with the first and last column holding it, the
// largest finite magnitude (for the tie tolerance), whether a value is missing, and, after
// the finishing pass, the largest value of the row's earlier segments (`before`).
struct MaxColPart {
  double max;
  double large;
  double before;
  int first;
  int last;
  int missing;
  int padding;
};
static_assert(sizeof(MaxColLayout) == 48, "MaxColLayout must be 48 bytes");
static_assert(sizeof(MaxColPart) == 40, "MaxColPart must be 40 bytes");
