#include "r/parse.h"

#include <string>

#include "r/r_access.h"
#include "r/r_bridge.h"

Shape parse_shape(SEXP value) {
  // Doubles are refused even when whole: R code converts shapes to integer first.
  if (TYPEOF(value) != INTSXP || XLENGTH(value) == 0) raise_host_error("`shape` must be a non-empty integer vector.");
  Shape shape;
  const int* extents = integer_data(value);
  const R_xlen_t n = XLENGTH(value);
  shape.extents.reserve(static_cast<size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const int extent = extents[i];
    if (extent < 1) raise_host_error("Native CUDA shapes must be positive.");  // NA is INT_MIN
    if (__builtin_mul_overflow(shape.count, static_cast<uint64_t>(extent), &shape.count)) {
      raise_host_error("Native CUDA shape is too large.");
    }
    shape.extents.push_back(extent);
  }
  return shape;
}

std::vector<int32_t> parse_indices(SEXP value, uint64_t limit, const char* name) {
  if (TYPEOF(value) != INTSXP || XLENGTH(value) == 0) {
    raise_host_error(std::string("`") + name + "` must be a non-empty integer vector.");
  }
  const int* indices = integer_data(value);
  const R_xlen_t n = XLENGTH(value);
  std::vector<int32_t> positions;
  positions.reserve(static_cast<size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const int index = indices[i];
    if (index == NA_INTEGER || index < 1 || static_cast<uint64_t>(index) > limit) {
      raise_host_error(std::string("`") + name + "` contains an out-of-range or missing index.");
    }
    positions.push_back(index - 1);
  }
  return positions;
}

std::vector<int32_t> parse_positions(SEXP value, int32_t limit, const char* what, const char* limit_name) {
  if (TYPEOF(value) != INTSXP || XLENGTH(value) == 0 || XLENGTH(value) > 2147483647) {
    raise_host_error(std::string("Native CUDA ") + what + " must be a non-empty integer vector.");
  }
  const int* indices = integer_data(value);
  const R_xlen_t n = XLENGTH(value);
  std::vector<int32_t> positions(static_cast<size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const int index = indices[i];
    if (index < 1 || index > limit) {  // NA is below 1
      raise_host_error(std::string("Native CUDA ") + what + " must lie between 1 and the " + limit_name + ".");
    }
    positions[static_cast<size_t>(i)] = index - 1;
  }
  return positions;
}

bool parse_logical_flag(SEXP value, const char* message) {
  if (TYPEOF(value) != LGLSXP || XLENGTH(value) != 1 || logical_data(value)[0] == NA_LOGICAL) {
    raise_host_error(message);
  }
  return logical_data(value)[0] != 0;
}

DType parse_dtype(SEXP value) {
  if (TYPEOF(value) != STRSXP || XLENGTH(value) != 1) raise_host_error("`dtype` must be one character string.");
  SEXP element = string_element(value, 0);
  const std::string text = element == NA_STRING ? "NA" : CHAR(element);
  if (text == "float64") return DType::Float64;
  if (text == "float32") return DType::Float32;
  if (text == "integer") return DType::Int32;
  raise_host_error("Unsupported native CUDA dtype `" + text + "`.");
}
