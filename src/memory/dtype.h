#pragma once

#include <cstdint>

// Element type of a dense tensor. The numbers are part of the kernel contract.
enum class DType : int32_t { Float64 = 0, Float32 = 1, Int32 = 2 };

constexpr uint64_t dtype_size(DType dtype) { return dtype == DType::Float64 ? 8 : 4; }

// "float64", "float32" or "integer", as R code names them.
const char* dtype_name(DType dtype);

// The kernel name suffix: "f64", "f32", or "i32" for any other dtype.
const char* dtype_suffix(DType dtype);
