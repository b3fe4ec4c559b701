// TF32 as tensor cores see a float32 input: 8 exponent bits and 10 mantissa bits,
// rounded to nearest with ties away from zero (PTX cvt.rna.tf32.f32).
#pragma once

#include <cstdint>
#include <cstring>

namespace qsim {

inline float round_to_tf32(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  if ((bits & 0x7f800000u) == 0x7f800000u) return x;  // Inf and NaN pass unchanged
  // Adding half of the dropped unit to the magnitude and truncating rounds ties away
  // from zero; a carry into the exponent is the correct rounding up.
  bits = (bits + 0x1000u) & 0xffffe000u;
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

}  // namespace qsim
