#!/usr/bin/env bash
# Fails when a kernel of the PTX module has no row in the GPU model page: every .entry of
# inst/ptx/quillmere.ptx must appear as a row "| `NAME` |" (NAME without "quillmere_") of
# bench/gpu-model.md, which bench/gpu_model.py writes. Needs neither nvdisasm nor a GPU.
#   tools/check_gpu_model.sh [MODULE.ptx PAGE.md]
# Exit status: 0 every kernel has a row; 1 some have none (they are listed) or a file is missing.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
module=${1:-$root/inst/ptx/quillmere.ptx}
page=${2:-$root/bench/gpu-model.md}
for f in "$module" "$page"; do
  if [ ! -f "$f" ]; then
    echo "check_gpu_model: $f is missing" >&2
    exit 1
  fi
done

kernels=$(sed -nE 's/^[[:space:]]*(\.visible[[:space:]]+)?\.entry[[:space:]]+([A-Za-z0-9_$]+).*/\2/p' "$module")
if [ -z "$kernels" ]; then
  echo "check_gpu_model: no .entry in $module" >&2
  exit 1
fi
missing=()
for k in $kernels; do
  short=${k#quillmere_}
  grep -qF "| \`$short\` |" "$page" || missing+=("$k")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "check_gpu_model: ${#missing[@]} kernel(s) of $(basename "$module") have no row in $(basename "$page");" \
       "regenerate it (python3 bench/gpu_model.py):" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "check_gpu_model: all $(echo "$kernels" | wc -w) kernels of $(basename "$module") have rows in $(basename "$page")"
