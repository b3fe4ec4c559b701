#!/usr/bin/env bash
# Faults planted in the product's own kernels, of the kinds a GPU lets pass most of the time
# and the simulator used to miss: in a scratch copy of kernels/, one slip in each of six
# kernels, built as the instrumented host twins (the build the global checks run) and run
# through the package with the checks on, each kernel by the routine that uses it. Each
# must fail with a simulator line naming its cause:
#   reduce.cu          the writers' __threadfence() before the last-block count dropped
#   knn_block.cu       the split lists' terminator dropped: the merge reads past a list
#   kmeans.cu          the cluster sums' atomicAdd made a plain +=
#   sparse_margins.cu  the column sums' atomicAdd made a plain +=
#   sparse_margins.cu  the positive-sum check's bound off by one: a read one past the end
#   gram_distance.cu   the cosine norms' split off by one: one array runs into the next
# and one of each class the simulator already knew, held out from the suite's own tests:
#   summary_reduce.cu  a warp's merge skipped by the lanes that found no values
#   margins.cu         the tree's first barrier skipped by the threads that found no values
#   reduce.cu          the partials' missing-value places written only where one was found
#   order.cu           the radix rank's launch bounds halved while the host launches 256
# usage: kernel_faults.sh CXX SIMULATOR_DIR BUILD_DIR [compile flags of the host twins...]
# Exit status: 0 every fault caught; 1 one was not (or a patch no longer applies); 77 no
# installed package to run (CTest: skipped).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cxx=$1
simulator_dir=$2
build_dir=$3
shift 3
twin_flags=("$@")
if [ ! -d "$build_dir/R-library/quillmere" ]; then
  echo "kernel_faults: no package installed under $build_dir; not checked"
  exit 77
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-planted.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Two copies of kernels/: faults that would stop each other's routines go in different ones.
mkdir -p "$scratch/main" "$scratch/apart"
cp -r "$root/kernels" "$scratch/main/kernels"
cp -r "$root/kernels" "$scratch/apart/kernels"
group=main

status=0
# plant FILE OLD NEW: replaces the one occurrence of OLD; the test fails if there is none.
plant() {
  python3 - "$scratch/$group/kernels/$1" "$2" "$3" <<'PY' || { echo "kernel_faults: cannot plant in $1; update this test" >&2; exit 1; }
import sys
path, old, new = sys.argv[1:]
text = open(path).read()
if text.count(old) != 1:
    sys.exit(1)
open(path, "w").write(text.replace(old, new))
PY
}
plant reduce.cu $'  if (w.parts == 1) return;\n  __threadfence();\n' $'  if (w.parts == 1) return;\n'
plant knn_block.cu '  const int written = filled < take ? filled + 1 : take;' '  const int written = filled;'
plant kmeans.cu 'atomicAdd(&targets[(u64)cluster + (u64)jj * (u64)k], total);' 'targets[(u64)cluster + (u64)jj * (u64)k] += total;'
plant sparse_margins.cu 'atomicAdd(&out[col_index[k]], values[k]);' 'out[col_index[k]] += values[k];'
plant sparse_margins.cu $'  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;\n  if (i >= n) return;\n  const double x = values[i];' \
                        $'  const u64 i = blockIdx.x * (u64)blockDim.x + threadIdx.x;\n  if (i > n) return;\n  const double x = values[i];'
plant gram_distance.cu '      if (q < tile_rows) {' '      if (q <= tile_rows) {'
plant summary_reduce.cu $'#pragma unroll\n    for (unsigned half = QM_REDUCE_WARP_LANES / 2; half > 0; half /= 2) qm_summary_merge_down(r, half, op);\n    if (lane == 0 && u < (u64)p.units) {' \
                        $'    if (r.count > 0)\n#pragma unroll\n      for (unsigned half = QM_REDUCE_WARP_LANES / 2; half > 0; half /= 2) qm_summary_merge_down(r, half, op);\n    if (lane == 0 && u < (u64)p.units) {'
plant margins.cu $'  missing[t] = m.missing_at;\n  __syncthreads();' $'  missing[t] = m.missing_at;\n  if (m.count > 0) __syncthreads();'
plant order.cu '__launch_bounds__(QM_ORDER_THREADS, 4)' '__launch_bounds__(QM_ORDER_THREADS / 2, 8)'
group=apart
plant reduce.cu '    partial_missing[u] = missing_at;' '    if (missing_at != QM_REDUCE_NONE) partial_missing[u] = missing_at;'

# Each copy as the instrumented twins, built as the simulator builds its own
# (simulator/CMakeLists.txt) and loaded in place of them through QSIM_CHECKED_TWINS, and as
# a module, so that the launch checks see the planted kernels' PTX (their launch bounds).
# Compiled with the instrumentation, linked without the sanitizer's runtime: the simulator
# defines what the instrumentation calls.
for group in main apart; do
  dir=$scratch/$group
  if ! "$cxx" "${twin_flags[@]}" -std=gnu++17 -fPIC -fvisibility=hidden -fvisibility-inlines-hidden \
         -fsanitize=thread --param=tsan-instrument-func-entry-exit=0 --param=tsan-distinguish-volatile=1 \
         -I "$dir/kernels" -I "$root/simulator/launch" -I "$root/simulator/include" \
         -c "$root/simulator/launch/kernel_twins.cpp" -o "$dir/twins.o" ||
     ! "$cxx" -shared "$dir/twins.o" -o "$dir/libqsim_planted_twins.so" \
         -L "$simulator_dir" -l:libqsim_core.so -Wl,-rpath,"$simulator_dir" -Wl,--no-undefined; then
    echo "kernel_faults: building the planted kernels ($group) failed" >&2
    exit 1
  fi
  if ! bash "$root/tools/build_ptx.sh" --source "$dir/kernels/module.cu" "$dir/planted.ptx" >"$dir/ptx.log" 2>&1; then
    echo "kernel_faults: building the planted module ($group) failed:" >&2
    tail -n 20 "$dir/ptx.log" >&2
    exit 1
  fi
done

# run [--in GROUP] [--env VAR=VALUE] LABEL R-CODE FRAGMENT...: the routine in a fresh R
# process under the checks, with the planted kernels of GROUP (main unless told); its output
# must hold every fragment.
run() {
  local group=main extra=()
  while [ $# -gt 0 ]; do
    case $1 in
      --in) group=$2; shift 2 ;;
      --env) extra+=("$2"); shift 2 ;;
      *) break ;;
    esac
  done
  local label=$1 code=$2
  shift 2
  local output
  output=$(cd "$scratch/$group" && env R_LIBS="$build_dir/R-library" QSIM_GLOBAL_CHECKS=1 QSIM_WEAK_MEMORY=1 \
    QSIM_CHECKED_TWINS="$scratch/$group/libqsim_planted_twins.so" QUILLMERE_CUDA_DRIVER_PATH="$simulator_dir/libcuda.so.1" \
    QUILLMERE_CUBLAS_PATH="$simulator_dir/libcublas.so.12" QUILLMERE_CUSOLVER_PATH="$simulator_dir/libcusolver.so.11" \
    QUILLMERE_DEVICE_POOL=off "${extra[@]}" Rscript -e "suppressMessages(library(quillmere)); set.seed(1);
      quillmere:::qm_retry(.Call(quillmere:::C_quillmere_cuda_load_kernels, 'planted.ptx'))
      assign('kernels_loaded', TRUE, envir = quillmere:::qm_state); $code" 2>&1)
  local fragment missing=0
  for fragment in "$@"; do
    grep -qF -- "$fragment" <<<"$output" || missing=1
  done
  if [ $missing -eq 0 ]; then
    echo "kernel_faults: caught $label: $(grep -F -- "$1" <<<"$output" | head -n 1 | cut -c1-400)"
  else
    echo "kernel_faults: NOT caught $label (wanted: $*); the run said:" >&2
    echo "$output" | head -n 20 >&2
    status=1
  fi
}

run "the last-block reduction without the writers' fence" \
  'try(qm_reduce(qm_tensor(runif(300000)), 1))' \
  "launch of 'quillmere_reduce_f64' failed: racecheck: read-after-write hazard on global memory" \
  "with nothing ordering the two"
run --env QSIM_INITCHECK=strict "the kNN split lists without their terminator" \
  'x <- matrix(rnorm(2600 * 3), 2600, 3); for (k in c(10L, 33L, 50L)) try(qm_knn(x, k, block_rows = 45L))' \
  "initcheck:" "quillmere_topk_merge_f64" "read device memory that nothing wrote since it was allocated"
run "k-means sums with a plain +=" \
  'x <- matrix(rnorm(3000 * 4), 3000, 4); try(qm_kmeans(x, x[1:20, ]))' \
  "launch of 'quillmere_kmeans_accumulate_f64' failed: racecheck:" "hazard on global memory"
run "sparse column sums with a plain +=" \
  'm <- matrix(rpois(300 * 40, 2), 300, 40); try(colSums(qm_sparse(m)))' \
  "launch of 'quillmere_sparse_col_sums_f64' failed: racecheck:" "hazard on global memory"
run "a read one past the end of 1,000 sums" \
  'm <- matrix(rpois(1000 * 30, 3) + 1, 1000, 30); try(qm_normalize(qm_sparse(m), 1))' \
  "memcheck: kernel 'quillmere_validate_positive_finite_f64'" "illegal read at" \
  "0 bytes past the end of allocation" "of 8000 bytes" "in the allocation's alignment slack"
run "the cosine norms running off 'x_norms' into 'y_norms'" \
  'try(qm_dist(matrix(runif(1100 * 3), 1100, 3), metric = "cosine"))' \
  "launch of 'quillmere_distance_from_gram_f64' failed: memcheck:" "of 'x_norms' of 8192 bytes, outside the array (in 'y_norms')"
run "a warp's merge skipped by the lanes that found no values" \
  'try(max(qm_tensor(runif(10))))' \
  "launch of 'quillmere_summary_f64' failed: synccheck: __shfl_down_sync() at summary_reduce.cu:" \
  "has exited; every lane the mask names must reach the same call"
run "the tree's first barrier skipped by the threads that found no values" \
  'try(colSums(qm_tensor(matrix(runif(300), 100, 3))))' \
  "launch of 'quillmere_margin_columns_f64' failed: synccheck: divergent __syncthreads()" \
  "every thread that has not exited must reach the same barrier"
run --in apart --env QSIM_INITCHECK=strict "partials' missing-value places written only where one was found" \
  'try(print(qm_reduce(qm_tensor(runif(300000)), 1)))' \
  "qsim: initcheck: kernel 'quillmere_reduce_f64' read device memory that nothing wrote" \
  "illegal access at an address that is not canonical"
run "the radix rank's launch bounds halved" \
  'try(qm_order(qm_tensor(runif(50000))))' \
  "launch of 'quillmere_order_rank_k64' refused: threads:" "more than the 128 of the kernel's __launch_bounds__ (.maxntid)" \
  "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES"
exit $status
