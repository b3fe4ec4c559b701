# The suite drives the package against the project's CPU simulator of the CUDA driver,
# cuBLAS and cuSOLVER, whose control API injects faults; it cannot run on a bare machine or
# on a real GPU. QUILLMERE_SIMULATOR_DIR selects a built simulator (the directory holding
# libcuda.so.1, libcublas.so.12 and libcusolver.so.11, e.g. build/simulator of a checkout);
# without it the device tests are skipped, as for any package whose tests need hardware.
library(testthat)
library(quillmere)

simulator_dir <- Sys.getenv("QUILLMERE_SIMULATOR_DIR")
simulator_files <- file.path(simulator_dir, c("libcuda.so.1", "libcublas.so.12", "libcusolver.so.11"))

if (!nzchar(simulator_dir)) {
  message("quillmere: device tests skipped: no simulator selected. To run them, build the ",
          "simulator (make build) and set QUILLMERE_SIMULATOR_DIR to build/simulator.")
} else if (!all(file.exists(simulator_files))) {
  # A selected but unusable simulator is a mistake to report, not a reason to skip.
  stop("QUILLMERE_SIMULATOR_DIR is set to '", simulator_dir, "', which lacks ",
       paste(basename(simulator_files[!file.exists(simulator_files)]), collapse = ", "),
       ": point it at a built simulator directory (make build puts one in build/simulator).")
} else {
  # The helpers and the fresh R processes some tests start (callr) read these: an absolute
  # simulator path, since the tests run from tests/testthat, and the library paths of this
  # process, where R CMD check installed the package under test.
  Sys.setenv(QUILLMERE_SIMULATOR_DIR = normalizePath(simulator_dir),
             R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
             QUILLMERE_PTX_PATH = system.file("ptx", "quillmere.ptx", package = "quillmere"))
  # Every allocation a driver allocation, so that injected faults meet each one (the pool
  # of freed blocks has tests of its own).
  if (!nzchar(Sys.getenv("QUILLMERE_DEVICE_POOL"))) Sys.setenv(QUILLMERE_DEVICE_POOL = "off")
  test_check("quillmere")
}
