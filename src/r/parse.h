#pragma once

// Turning R arguments into native values. Each parser raises (as an R error) at the first
// offending element, before the calling routine allocates anything.

#include <cstdint>
#include <vector>

#include <Rinternals.h>

#include "memory/dtype.h"
#include "memory/shape.h"

// A non-empty integer vector of positive extents whose product fits in 64 bits.
Shape parse_shape(SEXP value);

// A non-empty integer vector of 1-based indices in [1, limit]; returns them 0-based.
// `name` is the argument's name in the messages.
std::vector<int32_t> parse_indices(SEXP value, uint64_t limit, const char* name);

// A non-empty integer vector (of at most 2^31 - 1 values) of 1-based positions in
// [1, limit], returned 0-based. `what` names the positions in the messages ("row indices").
std::vector<int32_t> parse_positions(SEXP value, int32_t limit, const char* what, const char* limit_name);

// TRUE or FALSE as one logical value; anything else raises `message`.
bool parse_logical_flag(SEXP value, const char* message);

// "float64", "float32" or "integer", exactly.
DType parse_dtype(SEXP value);
