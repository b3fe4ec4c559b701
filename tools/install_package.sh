#!/usr/bin/env bash
# Installs the R package into build/R-library. The package files are staged in
# build/package-src so the compiled objects stay out of the source tree and rebuilds
# only recompile what changed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUILLMERE_BUILD_DIR:-$root/build}"
stage="$build/package-src/quillmere"
library="$build/R-library"
mkdir -p "$stage" "$library"

rsync -a --delete --exclude '*.o' --exclude '*.d' --exclude '*.so' --exclude '*.dll' \
  "$root/DESCRIPTION" "$root/NAMESPACE" "$root/LICENSE" "$root/R" "$root/man" "$root/src" "$root/inst" "$root/kernels" \
  "$stage/"

MAKEFLAGS="-j2" R CMD INSTALL --no-multiarch --no-test-load --library="$library" "$stage"
