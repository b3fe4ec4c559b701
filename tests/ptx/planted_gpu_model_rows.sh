#!/usr/bin/env bash
# tools/check_gpu_model.sh must catch a kernel without a row: a copy of the committed page
# loses every row of one kernel, and the check must fail naming it (and pass on the page).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
page=$root/bench/gpu-model.md
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-model-rows.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

if ! bash "$root/tools/check_gpu_model.sh" >/dev/null; then
  echo "planted_gpu_model_rows: the check fails on the committed page" >&2
  exit 1
fi
victim=$(sed -nE 's/^[[:space:]]*(\.visible[[:space:]]+)?\.entry[[:space:]]+quillmere_([A-Za-z0-9_$]+).*/\2/p' \
  "$root/inst/ptx/quillmere.ptx" | tail -n 1)
grep -vF "| \`$victim\` |" "$page" >"$scratch/page.md"
if out=$(bash "$root/tools/check_gpu_model.sh" "$root/inst/ptx/quillmere.ptx" "$scratch/page.md" 2>&1); then
  echo "planted_gpu_model_rows: a page without rows for $victim passed the check" >&2
  exit 1
fi
if ! grep -q "quillmere_$victim" <<<"$out"; then
  echo "planted_gpu_model_rows: the check failed without naming quillmere_$victim:" >&2
  echo "$out" >&2
  exit 1
fi
echo "planted_gpu_model_rows: a page missing quillmere_$victim fails the check"
