#!/usr/bin/env bash
# make demo: builds only what the demo uses (the simulated driver, cuBLAS and cuSOLVER, and
# the package), then runs demo/tour.R. The build's own output goes to a log in the build
# directory, named with its last lines when a step fails; the demo's output is all that shows.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUILLMERE_BUILD_DIR:-$root/build}"
log="$build/demo-build.log"
cd "$root"
mkdir -p "$build"
: > "$log"

# step <what it does> <command...>: one progress line; the command's output goes to the log.
step() {
  echo "$1"
  if ! "${@:2}" >> "$log" 2>&1; then
    echo "failed; the output is in $log, which ends:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

# The GoogleTests and the fault-injecting variants of the libraries are for make check.
# (`&&`: a function called as a condition runs without set -e.)
build_simulator() {
  cmake -S "$root" -B "$build/cmake" -DQUILLMERE_BUILD_DIR="$build" &&
    cmake --build "$build/cmake" -j2 --target qsim_driver qsim_cublas qsim_cusolver
}

missing="$(bash tools/setup.sh --missing)"
if [ -n "$missing" ]; then
  step "installing the missing Debian packages: $missing" bash tools/setup.sh
fi
step "building the simulator (log: $log)" build_simulator
step "installing the package into $build/R-library" bash tools/install_package.sh

# Unless a stack is chosen already, the demo runs on this build's simulator.
if [ -z "${QUILLMERE_SIMULATOR_DIR:-}${QUILLMERE_CUDA_DRIVER_PATH:-}${QUILLMERE_CUBLAS_PATH:-}${QUILLMERE_CUSOLVER_PATH:-}" ]; then
  export QUILLMERE_SIMULATOR_DIR="$build/simulator"
fi
echo "running the demo (demo/tour.R)"
echo
R_LIBS="$build/R-library${R_LIBS:+:$R_LIBS}" exec Rscript demo/tour.R
