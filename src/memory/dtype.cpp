#include "memory/dtype.h"

const char* dtype_name(DType dtype) {
  switch (dtype) {
    case DType::Float64: return "float64";
    case DType::Float32: return "float32";
    case DType::Int32: return "integer";
  }
  return "unknown";
}

const char* dtype_suffix(DType dtype) {
  switch (dtype) {
    case DType::Float64: return "f64";
    case DType::Float32: return "f32";
    default: return "i32";
  }
}
