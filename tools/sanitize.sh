#!/usr/bin/env bash
# Builds the simulator and the package with AddressSanitizer and UndefinedBehaviorSanitizer
# into their own build directory, then runs the simulator's GoogleTests, the R suite and the
# long fuzz under them. Exits non-zero when any sanitizer reports anything, in any process.
#
#   SANITIZE_BUILD  build directory (default build-sanitize/ in the checkout)
#   FUZZ_CALLS      calls of the long fuzz (default 200000); FUZZ_SEED its seed
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SANITIZE_BUILD:-$root/build-sanitize}"
reports="$build/sanitizer-reports"
cd "$root"

sanitize_flags="-fsanitize=address,undefined -fno-omit-frame-pointer -g -O1"

bash tools/setup.sh
mkdir -p "$build"

# The simulator and the GoogleTests: CMake flags given at configure time stay in the cache,
# and make's own cmake step reuses them.
cmake -S . -B "$build/cmake" -DQUILLMERE_BUILD_DIR="$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$sanitize_flags" -DCMAKE_CXX_FLAGS="$sanitize_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"

# The package: R reads the user Makevars after its own and the package's, so these flags
# replace R's optimisation and fortify flags (which ASan does not need) for this build only.
makevars="$build/Makevars-sanitize"
cat > "$makevars" <<EOF
CXX17FLAGS = $sanitize_flags
LDFLAGS = -fsanitize=address,undefined
EOF
QUILLMERE_KEEP_DEBUG=1 R_MAKEVARS_USER="$makevars" make --no-print-directory build BUILD="$build"

# R itself is not instrumented, so the ASan runtime must be loaded before anything else in
# every R process (the suite starts fresh R processes too, which inherit it). Only the R
# commands get it: uninstrumented tools would run under LeakSanitizer too, and some leak
# (sort does), which would fail the run with a report of their own.
libasan="$(gcc -print-file-name=libasan.so)"
seed="${FUZZ_SEED:-$(date +%s)}"
rm -rf "$reports"
mkdir -p "$reports"
# Every report goes to a file of its process, so reports from child processes are counted
# too. R frees what it keeps only at exit, if at all, but keeps it reachable: LeakSanitizer
# finds nothing of R's own to report; lsan-suppressions.txt names the tools R's start-up
# script runs, which inherit the preload.
#
# Kernels with barriers run their threads as Boost.Context fibers, on stacks the simulator
# maps itself, switched by Debian's assembly (fcontext) that ASan does not see. That needs no
# annotation here: ASan's shadow covers those stacks like any memory, every instrumented frame
# clears its redzones when it returns, and the simulator resumes every fiber until it
# returns, so a stack goes back to the pool clean. Two things would break that:
# - stack-use-after-return keeps its fake frames per thread and frees them by comparing stack
#   pointers, which means nothing across fiber stacks; it is off (detect_stack_use_after_return=0);
# - an exception that unwinds a fiber's frames leaves their redzones poisoned (ASan cannot
#   clear a stack it does not know), and a later kernel on that stack can get a false
#   stack-buffer-overflow. Only a faulting kernel throws inside a fiber (the planted-fault
#   GoogleTests do, and pass clean here), and that fault already fails its launch and its
#   test: in a run with one, read the first report.
# Boost's annotated ucontext fibers (BOOST_USE_UCONTEXT, BOOST_USE_ASAN) would close the
# second gap, but Debian's Boost.Context library lacks their thread-local record and they
# switch about eight times slower.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$root/tools/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1"

status=0
# The GoogleTests are instrumented executables of their own (the R suite runs below). Two
# kinds are left to ASan's defaults: death tests that dereference device memory on purpose
# (handle_segv=0 lets the signal end them as they expect, without a report), and the test
# that an impossible host allocation throws bad_alloc, which ASan's operator new never does.
(cd "$build/cmake" && ASAN_OPTIONS="$ASAN_OPTIONS:handle_segv=0" \
  ctest --output-on-failure -E 'r_suite|ptx_module_check|windows_compile_check|HostArray') || status=1
LD_PRELOAD="$libasan" QUILLMERE_BUILD_DIR="$build" Rscript tests/run_r_suite.R || status=1
LD_PRELOAD="$libasan" QUILLMERE_BUILD_DIR="$build" QUILLMERE_TEST_FILTER=fuzz QUILLMERE_FUZZ_CALLS="${FUZZ_CALLS:-200000}" \
  QUILLMERE_FUZZ_SEED="$seed" QUILLMERE_FUZZ_TRACE="$build/fuzz-trace.txt" \
  Rscript tests/run_r_suite.R || status=1

# An ASan or LSan report ends with a SUMMARY line; UBSan, sharing ASan's runtime, writes a
# "runtime error" line and no summary. Any other file holds a warning, which fails the run too.
count=$(cat "$reports"/* 2>/dev/null | grep -cE "^SUMMARY: |: runtime error: " || true)
mapfile -t report_files < <(find "$reports" -type f | sort)
echo "sanitizer reports: $count, in ${#report_files[@]} files under $reports"
for report in "${report_files[@]:0:10}"; do
  echo "---- $report"
  head -n 40 "$report"
done
if [ "$count" -ne 0 ] || [ "${#report_files[@]}" -ne 0 ] || [ "$status" -ne 0 ]; then exit 1; fi
