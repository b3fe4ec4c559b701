#!/usr/bin/env bash
# Planted faults for tools/check_ptx_ordering.sh: a scratch copy of kernels/ whose
# reductions lose the writers' __threadfence() is compiled to PTX; the check must fail on
# that module, naming every kernel that lost it, and pass on the committed one.
# Exit status: 0 the faults were caught; 1 they were not; 77 no clang or libdevice here
# (CTest: skipped).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-planted.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp -r "$root/kernels" "$scratch/kernels"

python3 - "$scratch/kernels" <<'PY' || { echo "planted_ordering: the kernels changed; update this test" >&2; exit 1; }
import sys
kernels = sys.argv[1]
for name, old, new in [
    ("reduce.cu", "  if (w.parts == 1) return;\n  __threadfence();\n", "  if (w.parts == 1) return;\n"),
]:
    path = kernels + "/" + name
    text = open(path).read()
    if text.count(old) != 1:
        sys.exit(1)
    open(path, "w").write(text.replace(old, new))
PY

"$root/tools/build_ptx.sh" --source "$scratch/kernels/module.cu" "$scratch/planted.ptx"
case $? in
  0) ;;
  3) echo "planted_ordering: cannot build PTX here; not checked"; exit 77 ;;
  *) echo "planted_ordering: building the planted module failed" >&2; exit 1 ;;
esac

status=0
if ! bash "$root/tools/check_ptx_ordering.sh" >/dev/null; then
  echo "planted_ordering: the check fails on the committed module" >&2
  status=1
fi
output=$(bash "$root/tools/check_ptx_ordering.sh" "$scratch/planted.ptx" 2>&1)
if [ $? -ne 1 ]; then
  echo "planted_ordering: the check passed a module without the fences" >&2
  status=1
fi
for kernel in quillmere_reduce_f64 quillmere_reduce_f32 quillmere_reduce_i32; do
  if ! grep -q "FAIL $kernel: the module has" <<<"$output"; then
    echo "planted_ordering: $kernel was not reported" >&2
    status=1
  fi
done
if [ $status -ne 0 ]; then
  echo "--- check output:" >&2
  echo "$output" >&2
else
  echo "planted_ordering: a module that lost its fences fails the check, kernel by kernel"
fi
exit $status
