#!/usr/bin/env bash
# Kernels index global memory in 64 bits wherever a product can pass 2^31. Checked on the
# source as the device compiler sees it (and as the host twins' compiler sees it):
#  - clang-tidy's widening checks (a 32-bit product widened after the fact, or a misplaced
#    widening cast), as errors;
#  - the matchers in tools/index-width.query (a 32-bit product cast to 64 bits, or used as a
#    subscript or offset of a pointer parameter), which the first misses for unsigned casts
#    and for subscripts that are never widened at all.
#   tools/check_index_width.sh [SOURCE]   (default kernels/module.cu; SOURCE may #include
#                                          kernels' headers by name)
# Exit status: 0 clean; 1 a finding or a tool failure; 77 clang-tidy or clang-query missing.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source_file=${1:-$root/kernels/module.cu}
for tool in clang-tidy clang-query; do
  command -v "$tool" >/dev/null 2>&1 || { echo "check_index_width: $tool not found; not checked"; exit 77; }
done
device_flags=(-x cuda --cuda-device-only --cuda-gpu-arch=sm_60 -nocudainc -nocudalib -Wno-unknown-cuda-version
              -Xclang -target-feature -Xclang +ptx63
              -std=c++17 -I "$root/kernels")
host_flags=(-x c++ -std=c++17 -I "$root/kernels" -I "$root/simulator/launch" -I "$root/simulator/include"
            -I "$root/simulator")
checks='-*,bugprone-implicit-widening-of-multiplication-result,bugprone-misplaced-widening-cast'
status=0

for build in device host; do
  if [ "$build" = device ]; then flags=("${device_flags[@]}"); else flags=("${host_flags[@]}"); fi
  if ! clang-tidy --quiet "$source_file" --checks="$checks" --warnings-as-errors='*' \
       --header-filter='.*/kernels/.*' -- "${flags[@]}" 2>/dev/null; then
    echo "check_index_width: clang-tidy reports 32-bit index arithmetic widened late ($build build of $source_file)" >&2
    status=1
  fi
done

findings=$(clang-query -f "$root/tools/index-width.query" "$source_file" -- "${device_flags[@]}" 2>&1)
if echo "$findings" | grep -q 'error:'; then
  echo "$findings" | grep 'error:' >&2
  echo "check_index_width: clang-query could not read $source_file" >&2
  status=1
fi
if echo "$findings" | grep -q 'note: "root" binds here'; then
  echo "$findings" | grep -A1 'note: "root" binds here' >&2
  echo "check_index_width: a 32-bit product indexes global memory (above); compute it in 64 bits" >&2
  status=1
fi
[ $status -eq 0 ] && echo "check_index_width: no 32-bit index products in $(basename "$source_file")"
exit $status
