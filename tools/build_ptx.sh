#!/usr/bin/env bash
# Compiles every kernel in kernels/ (through kernels/module.cu) into one PTX module.
#   tools/build_ptx.sh OUT.ptx
#   tools/build_ptx.sh [--source FILE] [--no-libdevice] OUT.ptx
# The second form is for tools/check_ptx_arithmetic.sh: FILE (default kernels/module.cu)
# with exactly the module's flags, optionally with libdevice left unlinked so that its
# functions, qm_fma's __nv_fma among them, stay visible as calls.
# clang's CUDA front end is used rather than nvcc: the module must stay at PTX ISA <= 8.0
# and .target sm_60 so that CUDA 12.0-era drivers load it, and current nvcc no longer
# emits that. Math comes from the CUDA toolkit's libdevice.
# Exit status: 0 built; 1 usage or compile error; 3 clang or libdevice missing.
set -euo pipefail

usage() {
  echo "usage: $0 [--source FILE] [--no-libdevice] OUT.ptx" >&2
  exit 1
}
root=$(cd "$(dirname "$0")/.." && pwd)
source_file=module.cu
link_libdevice=1
out=
while [ $# -gt 0 ]; do
  case $1 in
    --source) [ $# -ge 2 ] || usage; source_file=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    --no-libdevice) link_libdevice=0; shift ;;
    -*) usage ;;
    *) [ -z "$out" ] || usage; out=$1; shift ;;
  esac
done
[ -n "$out" ] || usage

clang=${CLANG:-}
if [ -z "$clang" ]; then
  for candidate in clang++ clang++-14 /usr/bin/clang++; do
    if command -v "$candidate" >/dev/null 2>&1; then clang=$(command -v "$candidate"); break; fi
  done
fi
if [ -z "$clang" ] || ! command -v "$clang" >/dev/null 2>&1; then
  echo "build_ptx: clang++ not found (set CLANG=/path/to/clang++)" >&2
  exit 3
fi

cuda_root=${CUDA_ROOT:-}
if [ -z "$cuda_root" ]; then
  if command -v nvcc >/dev/null 2>&1; then
    cuda_root=$(cd "$(dirname "$(command -v nvcc)")/.." && pwd)
  else
    cuda_root=/usr/local/cuda
  fi
fi
libdevice=$cuda_root/nvvm/libdevice/libdevice.10.bc
if [ ! -r "$libdevice" ]; then
  echo "build_ptx: libdevice not found at $libdevice (set CUDA_ROOT to the CUDA toolkit)" >&2
  exit 3
fi

# Compile from inside kernels/ with a relative source name so the output never depends
# on where the checkout lives; write to a temporary file so a failed build leaves no
# half-written module behind.
# -ffp-contract=off: no multiply is fused into an add unless the source says so (qm_fma),
# so the module rounds exactly as the host twins do (see kernels/kernel_math.h).
# +ptx63: PTX ISA 6.3 rather than clang's default 5.0, for the warp intrinsics' shfl.sync,
# vote.sync, bar.warp.sync (6.0) and activemask (6.2); CUDA 12.0-era drivers load up to 8.0.
libdevice_flags=()
if [ $link_libdevice -eq 1 ]; then libdevice_flags=(-Xclang -mlink-builtin-bitcode -Xclang "$libdevice"); fi
tmp=$(mktemp "${TMPDIR:-/tmp}/quillmere-ptx.XXXXXX")
trap 'rm -f "$tmp"' EXIT
(
  cd "$root/kernels"
  "$clang" -x cuda --cuda-device-only --cuda-gpu-arch=sm_60 -nocudainc -nocudalib \
    -Wno-unknown-cuda-version -std=c++17 -O3 -S -ffp-contract=off -Xclang -target-feature -Xclang +ptx63 -I . \
    ${libdevice_flags[@]+"${libdevice_flags[@]}"} \
    "$source_file" -o "$tmp"
)

# The module must load on CUDA 12.0-era drivers: refuse to write one that would not.
version=$(sed -n 's/^\.version[[:space:]]\+\([0-9]\+\)\.\([0-9]\+\).*/\1 \2/p' "$tmp" | head -n 1)
target=$(sed -n 's/^\.target[[:space:]]\+sm_\([0-9]\+\).*/\1/p' "$tmp" | head -n 1)
if [ -z "$version" ] || [ -z "$target" ]; then
  echo "build_ptx: $clang produced no .version/.target lines" >&2
  exit 1
fi
read -r major minor <<<"$version"
if [ "$major" -gt 8 ] || { [ "$major" -eq 8 ] && [ "$minor" -gt 0 ]; } || [ "$target" -gt 60 ]; then
  echo "build_ptx: $clang emitted .version $major.$minor / .target sm_$target; the module needs <= 8.0 / <= sm_60" >&2
  exit 1
fi

mkdir -p "$(dirname "$out")"
cp "$tmp" "$out"
