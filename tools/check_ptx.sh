#!/usr/bin/env bash
# Checks the committed PTX module, inst/ptx/quillmere.ptx:
#  1. it equals a fresh build of kernels/ byte for byte (skipped, with a note, when clang
#     or libdevice are missing);
#  2. every kernel keeps the fences and volatile loads recorded in tests/ptx/memory-ordering.tsv
#     (tools/check_ptx_ordering.sh), which the simulator cannot see go missing;
#  3. where ptxas is available, it assembles for sm_75, sm_80 and sm_90, and no kernel has
#     a local-memory stack frame, spills registers, or uses more than 64 registers (so that
#     256-thread blocks keep full occupancy); the ptxas -v report is kept in
#     build/ptx/ptxas-report.txt;
#  3. the committed launch-limits table, inst/ptx/quillmere.sm_80.limits (each kernel's
#     registers and static shared memory for sm_80, which the simulator is built with),
#     equals the one tools/ptx_limits.sh makes from that report.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
committed=$root/inst/ptx/quillmere.ptx
committed_limits=$root/inst/ptx/quillmere.sm_80.limits
report_dir=${QUILLMERE_BUILD_DIR:-$root/build}/ptx
status=0

if [ ! -f "$committed" ]; then
  echo "check_ptx: $committed is missing; run make ptx" >&2
  exit 1
fi

fresh=$(mktemp "${TMPDIR:-/tmp}/quillmere-ptx-check.XXXXXX")
trap 'rm -f "$fresh" "$fresh.limits"' EXIT
"$root/tools/build_ptx.sh" "$fresh"
build_status=$?
if [ $build_status -eq 3 ]; then
  echo "check_ptx: cannot rebuild the module here (see above); freshness not checked" >&2
elif [ $build_status -ne 0 ]; then
  echo "check_ptx: building the PTX module failed" >&2
  status=1
elif ! cmp -s "$fresh" "$committed"; then
  echo "check_ptx: inst/ptx/quillmere.ptx is stale (differs from a fresh build of kernels/); run make ptx" >&2
  diff -u "$committed" "$fresh" | head -n 40 >&2
  status=1
else
  echo "check_ptx: inst/ptx/quillmere.ptx matches a fresh build"
fi

if ! "$root/tools/check_ptx_ordering.sh" "$committed"; then
  status=1
fi

ptxas=$(command -v ptxas 2>/dev/null || true)
if [ -z "$ptxas" ] && [ -x "${CUDA_ROOT:-/usr/local/cuda}/bin/ptxas" ]; then
  ptxas=${CUDA_ROOT:-/usr/local/cuda}/bin/ptxas
fi
if [ -z "$ptxas" ]; then
  echo "check_ptx: ptxas not found; assembly and the launch-limits table not checked"
  exit $status
fi

mkdir -p "$report_dir"
report=$report_dir/ptxas-report.txt
: >"$report"
for arch in sm_75 sm_80 sm_90; do
  echo "=== ptxas -arch=$arch" >>"$report"
  if ! "$ptxas" -arch="$arch" -v "$committed" -o /dev/null >>"$report" 2>&1; then
    echo "check_ptx: ptxas failed to assemble inst/ptx/quillmere.ptx for $arch (see $report)" >&2
    status=1
  fi
done

# ptxas reports per function:
#   Compiling entry function 'NAME' for 'sm_80'
#   Function properties for NAME
#       N bytes stack frame, N bytes spill stores, N bytes spill loads
#   Used N registers, ...
max_registers=64
faults=$(awk -v max_registers=$max_registers '
  /=== ptxas -arch=/ { arch = $NF; sub(/-arch=/, "", arch) }
  /Function properties for/ { kernel = $NF }
  /bytes stack frame/ {
    for (i = 1; i <= NF; i++) {
      if ($(i+1) == "bytes" && $(i+2) == "stack" && $i + 0 > 0) print arch ": " kernel ": " $i " bytes stack frame"
      if ($(i+1) == "bytes" && $(i+2) == "spill" && $i + 0 > 0) print arch ": " kernel ": " $i " bytes spill " $(i+3)
    }
  }
  /Used [0-9]+ registers/ {
    for (i = 1; i < NF; i++) {
      if ($i == "Used" && $(i+2) ~ /^registers/ && $(i+1) + 0 > max_registers) {
        print arch ": " kernel ": " $(i+1) " registers (at most " max_registers ")"
      }
    }
  }' "$report")
if [ -n "$faults" ]; then
  echo "check_ptx: kernels with a stack frame, spills or too many registers:" >&2
  echo "$faults" >&2
  status=1
fi

if ! bash "$root/tools/ptx_limits.sh" --report "$report" "$fresh.limits"; then
  echo "check_ptx: could not read the launch limits from $report" >&2
  status=1
elif [ ! -f "$committed_limits" ]; then
  echo "check_ptx: $committed_limits is missing; run make ptx" >&2
  status=1
elif ! cmp -s "$fresh.limits" "$committed_limits"; then
  echo "check_ptx: inst/ptx/quillmere.sm_80.limits is stale (differs from the ptxas report of the module); run make ptx" >&2
  diff -u "$committed_limits" "$fresh.limits" | head -n 20 >&2
  status=1
else
  echo "check_ptx: inst/ptx/quillmere.sm_80.limits matches the module's sm_80 ptxas report"
fi
[ $status -eq 0 ] && echo "check_ptx: ptxas assembled the module for sm_75, sm_80, sm_90: no stack frame, no spill, at most $max_registers registers (report: build/ptx/ptxas-report.txt)"
exit $status
