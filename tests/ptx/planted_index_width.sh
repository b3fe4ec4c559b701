#!/usr/bin/env bash
# Planted faults for tools/check_index_width.sh: the kernels' module plus three kernels that
# index global memory with a 32-bit product (widened after the fact, as a subscript, as a
# pointer offset). The check must fail and name each planted line, and pass on the module.
# Exit status: 0 every fault caught; 1 one was missed; 77 no clang-tidy or clang-query here.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-planted.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cat > "$scratch/planted.cu" <<'CU'
#include "module.cu"
extern "C" __global__ void planted_cast(double* x, int rows) { const int i = threadIdx.x, j = blockIdx.x; x[(u64)(i + j * rows)] = 0.0; }
extern "C" __global__ void planted_subscript(double* x, int rows) { const int i = threadIdx.x, j = blockIdx.x; x[i + j * rows] = 0.0; }
extern "C" __global__ void planted_offset(double* x, int rows) { const double* column = x + (int)blockIdx.x * rows; x[0] = column[1]; }
CU

output=$(bash "$root/tools/check_index_width.sh" "$scratch/planted.cu" 2>&1)
case $? in
  77) echo "$output"; exit 77 ;;
  0) echo "planted_index_width: the check passed a module with 32-bit index products" >&2; exit 1 ;;
esac
missed=0
for line in 2 3 4; do
  if ! echo "$output" | grep -q "planted.cu:$line:"; then
    echo "planted_index_width: line $line of the planted kernels was not reported" >&2
    missed=1
  fi
done
[ $missed -eq 0 ] && echo "planted_index_width: all three planted faults reported"
exit $missed
