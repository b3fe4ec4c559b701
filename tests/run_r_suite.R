# Runs the R test suite against the installed package (build/R-library) and the simulator
# (build/simulator). Called by CTest from the repository root.
root <- normalizePath(".")
build_dir <- Sys.getenv("QUILLMERE_BUILD_DIR", file.path(root, "build"))
library_dir <- file.path(build_dir, "R-library")
simulator_dir <- file.path(build_dir, "simulator")
if (!dir.exists(file.path(library_dir, "quillmere"))) stop("Run `make build` first: the package is not installed.")
if (!file.exists(file.path(simulator_dir, "libcuda.so.1"))) stop("Run `make build` first: the simulator is not built.")

.libPaths(c(library_dir, .libPaths()))
# Fresh R processes started by the tests (callr) find the package through R_LIBS.
Sys.setenv(R_LIBS = paste(c(library_dir, .libPaths()), collapse = .Platform$path.sep),
           QUILLMERE_SIMULATOR_DIR = simulator_dir,
           QUILLMERE_PTX_PATH = file.path(library_dir, "quillmere", "ptx", "quillmere.ptx"))

# The simulator's costlier checks are on for the suite (simulator/launch/check_modes.h):
# global-memory racecheck and exact allocation bounds, and the cross-block memory model,
# unless the environment says otherwise. Set before the first launch, and inherited by the
# fresh R processes tests start.
for (check in c("QSIM_GLOBAL_CHECKS", "QSIM_WEAK_MEMORY")) {
  if (!nzchar(Sys.getenv(check))) do.call(Sys.setenv, stats::setNames(list("1"), check))
}
# Every allocation a driver allocation, every free a driver free: injected allocation faults
# and the simulator's checks of fresh and freed memory then meet each one. The pool has
# tests of its own (test-device-pool.R).
if (!nzchar(Sys.getenv("QUILLMERE_DEVICE_POOL"))) Sys.setenv(QUILLMERE_DEVICE_POOL = "off")

library(testthat)
library(quillmere)
source(file.path(root, "tests", "file_reporter.R"))
# QUILLMERE_TEST_FILTER (a regular expression on test file names) runs part of the suite.
filter <- Sys.getenv("QUILLMERE_TEST_FILTER")
reporter <- FileReporter$new()
testthat::test_dir(file.path(root, "tests", "testthat"), package = "quillmere",
                   filter = if (nzchar(filter)) filter else NULL,
                   load_package = "installed", reporter = reporter, stop_on_failure = FALSE)
quit(status = if (reporter$totals[["failed"]] > 0) 1 else 0)
