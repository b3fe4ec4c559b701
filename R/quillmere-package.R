#' quillmere: GPU-resident tensors and sparse matrices for R
#'
#' Dense tensors ([qm_tensor()]) and CSR sparse matrices ([qm_sparse()]) live in GPU
#' memory between calls; the package's functions run casts, reshapes, broadcasts,
#' arithmetic, reductions, indexing, matrix products, SVD, PCA, distances, nearest
#' neighbours, k-means and sparse algebra on the device. The CUDA driver, cuBLAS and
#' cuSOLVER are loaded at run time; [qm_diagnostics()] says whether that works and why not.
#'
#' The native routines are registered with forced symbols, so they are reached only through
#' the symbol objects in this namespace.
#'
#' @section Choosing the device stack:
#' The three libraries are looked for when a function first needs them, not when the package
#' loads, and one that did not load is looked for again at the next call; so the variables
#' below can be set in the session (with [Sys.setenv()]) before the first device call:
#'
#' | library  | path variable                | standard file name (Linux / Windows)        |
#' |----------|------------------------------|---------------------------------------------|
#' | driver   | `QUILLMERE_CUDA_DRIVER_PATH` | `libcuda.so.1` / `nvcuda.dll`               |
#' | cuBLAS   | `QUILLMERE_CUBLAS_PATH`      | `libcublas.so.12` / `cublas64_12.dll`       |
#' | cuSOLVER | `QUILLMERE_CUSOLVER_PATH`    | `libcusolver.so.11` / `cusolver64_11.dll`   |
#'
#' For each library, in order:
#' 1. the file named by its path variable, when that is set;
#' 2. otherwise the standard file name in the directory named by `QUILLMERE_SIMULATOR_DIR`,
#'    when that is set: one variable selects a whole stack, such as the project's CPU
#'    simulator (`build/simulator` of a source checkout);
#' 3. when that file does not load, or neither variable is set, the standard file name
#'    found the system's way (the library search path), which is where an installed NVIDIA
#'    driver and CUDA 12 put them.
#'
#' An empty variable counts as unset, and a path variable replaces the directory for its
#' library only. On a machine with an NVIDIA GPU leave all four unset. [qm_diagnostics()]
#' says whether the stack came up, why not, and which files were loaded (`libraries`).
#' `R CMD check` with `QUILLMERE_SIMULATOR_DIR` set runs the examples on the simulator;
#' without a device they are skipped.
#'
#' `NVIDIA_TF32_OVERRIDE=0` forbids the TF32 product ([qm_matmul_tf32()]), as it does for
#' NVIDIA's own libraries.
#'
#' @examples
#' qm_diagnostics()[c("available", "reason", "libraries")]
#' @examplesIf qm_available()
#' x <- qm_tensor(as.matrix(iris[, 1:4]))
#' colMeans(x)
#' cor(x)
#' p <- qm_prcomp(x, rank. = 2, scale. = TRUE)
#' summary(p)
#' qm_release(p$device_scores)
#' qm_release(x)
#' @useDynLib quillmere, .registration = TRUE
#' @importFrom methods setAs new as
#' @importClassesFrom Matrix dgCMatrix
"_PACKAGE"


# as(x, "dgCMatrix") for device sparse matrices.
setAs("quillmere_sparse", "dgCMatrix", function(from) qm_download(from))
