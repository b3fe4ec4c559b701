# A short tour on the simulated device: device status, dense tensors and their operations,
# beside base R's answers.
root <- normalizePath(".")
build_dir <- Sys.getenv("QUILLMERE_BUILD_DIR", file.path(root, "build"))
.libPaths(c(file.path(build_dir, "R-library"), .libPaths()))
simulator_dir <- file.path(build_dir, "simulator")
if (!nzchar(Sys.getenv("QUILLMERE_CUDA_DRIVER_PATH"))) {
  Sys.setenv(QUILLMERE_CUDA_DRIVER_PATH = file.path(simulator_dir, "libcuda.so.1"),
             QUILLMERE_CUBLAS_PATH = file.path(simulator_dir, "libcublas.so.12"),
             QUILLMERE_CUSOLVER_PATH = file.path(simulator_dir, "libcusolver.so.11"))
}
library(quillmere)
ns <- asNamespace("quillmere")
call_native <- function(name, ...) .Call(get(name, envir = ns), ...)

cat("== Device\n")
diagnostics <- call_native("C_quillmere_cuda_diagnostics")
str(diagnostics[c("available", "reason", "device_count", "version", "cusolver_loaded")])
if (!isTRUE(diagnostics$available)) stop("The GPU stack is not available: ", diagnostics$detection_error)
invisible(call_native("C_quillmere_cuda_load_kernels", system.file("ptx", "quillmere.ptx", package = "quillmere")))

cat("\n== Dense tensors on the device (USArrests)\n")
x <- as.matrix(USArrests)
h <- call_native("C_quillmere_cuda_from_host", x, "float64", dim(x))
col_sums <- call_native("C_quillmere_cuda_to_host",
                        call_native("C_quillmere_cuda_reduce", h, 1L, FALSE, "sum")$storage)
print(rbind(device = col_sums, base_R = colSums(x)))
transposed <- call_native("C_quillmere_cuda_to_host", call_native("C_quillmere_cuda_transpose", h))
cat("transpose equals t(x):", identical(matrix(transposed, ncol(x)), unname(t(x))), "\n")
memory <- call_native("C_quillmere_cuda_memory_tracker", FALSE)
cat(sprintf("library device bytes now: %.0f (peak %.0f)\n", memory$current, memory$peak))
