#pragma once

// Operations on dense tensors: each makes a new tensor (or a view) and queues its kernel
// without waiting for it. Failures throw CoreError; whatever was allocated is freed first.

#include <cstdint>
#include <vector>

#include "kernel_params.h"
#include "memory/native_buffer.h"
#include "memory/shape.h"
#include "runtime/interrupt.h"

// The values converted to `target` (which differs from the source's dtype).
BufferOwner cast_tensor(const NativeBuffer& source, DType target);

// The transpose of a two-dimensional tensor.
BufferOwner transpose_tensor(const NativeBuffer& source);

// How `source` spreads over `target`: its extents align with the trailing target
// dimensions and must each be 1 or equal to the target's. Throws for a shape it cannot
// reach, with the messages R sees.
BroadcastParams plan_broadcast(const std::vector<int32_t>& source, const Shape& target);
BufferOwner broadcast_tensor(const NativeBuffer& source, const BroadcastParams& plan, const Shape& target);

// Element-wise a (op) b for two floating tensors of one dtype and shape; the operator's
// code as the binary kernels know it ("+" 0, "-" 1, "*" 2, "/" 3, "^" 4), -1 for others.
int32_t binary_operator_code(const char* text);
BufferOwner binary_tensor(const NativeBuffer& a, const NativeBuffer& b, int32_t code);

// Sums or means over the dimensions listed (1-based; none listed: all of them), keeping
// reduced dimensions with extent 1 or dropping them. Throws for a dimension out of range.
struct ReducePlan {
  ReduceParams params;
  std::vector<int32_t> output_shape;
  uint64_t output_count;
};
ReducePlan plan_reduction(const std::vector<int32_t>& input_shape, const std::vector<int>& dims, bool keepdim,
                          bool mean);
// The walk the reduction kernels take for a plan with n outputs.
ReduceLayout layout_reduction(const ReduceParams& params, uint64_t n, uint64_t element_bytes);
BufferOwner reduce_tensor(const NativeBuffer& input, const ReducePlan& plan);

// Gathering values by 0-based position into a tensor of `shape`: a view when the positions
// are one ascending run, a copy otherwise.
bool is_ascending_run(const std::vector<int32_t>& positions);
BufferOwner gather_view(const NativeBuffer& source, const std::vector<int32_t>& positions, const Shape& shape);
// The copying gather; `poll` runs once the kernel is found, before anything is allocated.
BufferOwner gather_copy(const NativeBuffer& source, const std::vector<int32_t>& positions, const Shape& shape,
                        InterruptCheck poll);

// A copy of `target` with target[target_positions[i]] = replacement[source_positions[i]].
// `poll` runs once the kernel is found, before anything is allocated.
BufferOwner scatter_tensor(const NativeBuffer& target, const std::vector<int32_t>& target_positions,
                           const NativeBuffer& replacement, const std::vector<int32_t>& source_positions,
                           InterruptCheck poll);

// Whether every value of a matrix is finite (integer NA counts as missing), and, when
// asked, whether some column holds one value throughout.
struct MatrixScreen {
  bool finite;
  bool constant;
};
MatrixScreen screen_matrix(CUdeviceptr data, DType dtype, int32_t rows, int32_t cols, bool check_constant);

// R's Math group value by value. The operation's code as the unary kernels know it, from
// its R name ("abs" 0 ... "tanh" 16, "logbase" 17 for log with a base), -1 for others;
// `param` is round's digits or log's base. Integer tensors take abs only (R gives doubles
// for the rest). `nan_made`: some value became NaN that was not NaN before (R's "NaNs
// produced"); known only for the functions that can make one, which wait for the kernel.
int32_t unary_operator_code(const char* name);
struct UnaryResult {
  BufferOwner tensor;
  bool nan_made;
};
UnaryResult unary_tensor(const NativeBuffer& x, int32_t code, double param);

// cumsum in column-major order, as a vector of x's length: double sums for both floating
// types, NA onward from the first NA; for integers also from the first sum outside R's
// integer range, with `overflow` set when that came before any NA (R's warning).
struct CumsumResult {
  BufferOwner tensor;
  bool overflow;
};
CumsumResult cumsum_tensor(const NativeBuffer& x);

// x[mask] for an integer 0/1/NA mask of x's length: the selected values in order, NA
// where the mask is NA; no tensor (nullptr) when nothing is selected.
BufferOwner masked_select(const NativeBuffer& x, const NativeBuffer& mask);
// x[mask] <- value (value of x's dtype): a copy of x whose TRUE places take the values
// recycled in order. A value of length one ignores NA in the mask; a longer one refuses it
// as R does. `partial_recycle`: the TRUE count is not a multiple of the value's length.
struct MaskAssignResult {
  BufferOwner tensor;
  bool partial_recycle;
};
MaskAssignResult masked_assign(const NativeBuffer& x, const NativeBuffer& mask, const NativeBuffer& value);

// The second operand of an element-wise operation: a tensor recycled over the first (R's
// order), or one value handed to the kernel as it is. NaN stands for NA in an integer
// operation.
struct Recycled {
  const NativeBuffer* tensor = nullptr;
  double value = 0.0;
};

// Element-wise arithmetic with R's rules: `a` (op) `b`, or `b` (op) `a` when swapped, into
// a tensor of `dtype` and of `shape` (as many values as a). `dtype` is a's, or Float64 for
// an integer `a` read as doubles; a tensor `b` has `dtype`. Codes as the arithmetic kernels
// know them: "+" 0, "-" 1, "*" 2, "/" 3, "^" 4, "%%" 5, "%/%" 6, "pmax" 7, "pmin" 8, and
// pmax/pmin with na.rm 9 and 10; -1 for others. `/` and `^` give floating results only.
// For integers, *overflow tells whether some result left R's integer range (it is NA).
int32_t arith_operator_code(const char* text);
BufferOwner arith_tensor(const NativeBuffer& a, const Recycled& b, int32_t code, bool swapped, const Shape& shape,
                         DType dtype, bool* overflow);

// Comparison and logic into R logicals (an integer tensor of `shape`): "==" 0, "!=" 1, "<" 2,
// "<=" 3, ">" 4, ">=" 5, "&" 6, "|" 7 take two operands; "!" 8, "is.na" 9, "is.nan" 10,
// "is.finite" 11, "is.infinite" 12 take `a` alone (b is ignored). -1 for others.
int32_t compare_operator_code(const char* text);
BufferOwner compare_tensor(const NativeBuffer& a, const Recycled& b, int32_t code, bool swapped, const Shape& shape);

// ifelse: test's values (R logicals) pick from yes and no, each recycled over the test, into
// a tensor of `dtype` and test's shape.
BufferOwner ifelse_tensor(const NativeBuffer& test, const Recycled& yes, const Recycled& no, DType dtype);

// cumprod, cummax or cummin in column-major order, as a vector of x's length, with R's
// result types: cumprod gives doubles for integers, cummax and cummin keep the type. The
// first NA or NaN runs on to the end (for integers, NA from the first NA). Products carry
// their exponent apart, as R's long double product does not overflow or underflow where a
// double one would. Codes: "cumprod" 0, "cummax" 1, "cummin" 2; -1 for others.
int32_t cumulative_operator_code(const char* name);
BufferOwner cumulative_tensor(const NativeBuffer& x, int32_t code);

// x[rows, cols] of a matrix for 0-based row and column lists (each non-empty and in
// range), as a new length(rows) x length(cols) matrix. `poll` runs once the kernel is
// found, before anything is allocated.
BufferOwner gather_submatrix(const NativeBuffer& x, const std::vector<int32_t>& rows,
                             const std::vector<int32_t>& cols, InterruptCheck poll);
// A copy of the matrix x with x[rows, cols] <- value: value (of x's dtype) holds one value,
// or one per selected place in column-major order. rows and cols hold no repeats.
BufferOwner scatter_submatrix(const NativeBuffer& x, const std::vector<int32_t>& rows,
                              const std::vector<int32_t>& cols, const NativeBuffer& value, InterruptCheck poll);

// rowSums / colSums / rowMeans / colMeans of a matrix with base R's na.rm: a vector of
// doubles for float64 and integer matrices, of float32 for float32 ones.
BufferOwner margins_tensor(const NativeBuffer& x, bool by_rows, bool na_rm, bool mean);
// The layout the margin kernels take for a rows x cols matrix (kernels/margins.cu).
MarginLayout layout_margins(int64_t rows, int64_t cols, bool by_rows, bool na_rm, bool mean);
// apply(x, MARGIN, max / min / prod, na.rm) of a matrix per row (by_rows) or column, op a
// QM_MARGIN_MAX / _MIN / _PROD code (margin_extreme_code: "max", "min", "prod", else -1).
// max and min keep x's dtype, prod gives doubles for float64 and integer x and float32 for
// float32; NA where a value is missing without na.rm (NaN where the only missing values
// are NaN). `empty` counts the outputs of max or min with nothing left to take (all
// missing, with na.rm): they hold -Inf (max) or Inf (min), or NA for an integer matrix,
// whose values base R then gives as doubles.
struct MarginExtremeResult {
  BufferOwner values;
  int32_t empty;
};
int32_t margin_extreme_code(const char* name);
MarginExtremeResult margin_extremes_tensor(const NativeBuffer& x, bool by_rows, bool na_rm, int32_t op);

// max.col of a matrix with ties "first", "last" or "random" (QM_MAX_COL_*): `index` holds
// the 1-based column per row (NA for a row with a missing value); for "random" it is the
// "first" answer, right for every row that base R sees no tie in, and `tied` (an integer
// 0/1 vector) flags the rows where base R draws a random number, `any_tie` whether any
// does. Without "random", `tied` is empty and any_tie false.
struct MaxColResult {
  BufferOwner index;
  BufferOwner tied;
  bool any_tie;
};
MaxColResult max_col_tensor(const NativeBuffer& x, int32_t ties);
// The layout the max.col kernels take for a rows x cols matrix (kernels/max_col.cu).
MaxColLayout layout_max_col(int64_t rows, int64_t cols, int32_t ties);
// Sorting on the device (tensor/order.cpp). Each result is an integer vector, and the
// tensors sorted hold at most 2^31 - 1 values.
// base R's order(x, decreasing =) with its default radix method: the 1-based positions of
// a stable sort, ties in input order in both directions, -0 equal to 0, and every NA and
// NaN last, tied with one another.
BufferOwner order_tensor(const NativeBuffer& x, bool decreasing);
// x[positions] for an integer tensor of 1-based positions, as a vector of the positions'
// length: the missing value (NaN for float32) where a position is NA or outside 1 .. n.
// A sort is x taken at its order.
BufferOwner take_tensor(const NativeBuffer& x, const NativeBuffer& positions);
// base R's duplicated(x, fromLast =) as 0/1: a value equal to an earlier one (a later one
// with from_last). NA equals NA and NaN equals NaN, but NA differs from NaN; -0 equals 0.
BufferOwner duplicated_tensor(const NativeBuffer& x, bool from_last);
// x %in% table as 0/1 of x's length, equality as duplicated sees it; one dtype for both.
BufferOwner match_in_tensor(const NativeBuffer& x, const NativeBuffer& table);
// base R's tabulate(bins, nbins) for an integer tensor: how many values equal each of
// 1 .. nbins (nbins >= 1); NA and values outside the range count nowhere.
BufferOwner tabulate_tensor(const NativeBuffer& bins, int32_t nbins);
