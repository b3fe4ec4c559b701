# Runs every benchmark script (bench/bench-*.R) against the simulated device. Benchmarks
# print their timings and ratios; they are not tests and never fail on a figure.
root <- normalizePath(".")
build_dir <- Sys.getenv("QUILLMERE_BUILD_DIR", file.path(root, "build"))
.libPaths(c(file.path(build_dir, "R-library"), .libPaths()))
simulator_dir <- file.path(build_dir, "simulator")
Sys.setenv(QUILLMERE_CUDA_DRIVER_PATH = file.path(simulator_dir, "libcuda.so.1"),
           QUILLMERE_CUBLAS_PATH = file.path(simulator_dir, "libcublas.so.12"),
           QUILLMERE_CUSOLVER_PATH = file.path(simulator_dir, "libcusolver.so.11"))
library(quillmere)
scripts <- sort(list.files(file.path(root, "bench"), pattern = "^bench-.*\\.R$", full.names = TRUE))
if (length(scripts) == 0) cat("No benchmarks yet.\n")
for (script in scripts) {
  cat(sprintf("\n== %s\n", basename(script)))
  source(script, local = new.env())
}
